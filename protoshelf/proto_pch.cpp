// Translation unit that carries the precompiled header of the generated schema code.
