// Shortest decimal texts of floating-point numbers: the digits that read back
// as the same number at its own width (32 or 64 bits), in the layouts the
// agent's formats use.
#pragma once

#include <string>

namespace tarvo::strings {

// JSON form, as ECMAScript writes numbers: plain notation, exponent notation
// when the magnitude is below 1e-6 or at least 1e21 ("1e-7", "1e+21"). Not
// for NaN or infinities.
std::string JSONNumberText(double value);
std::string JSONNumberText(float value);

// General form: plain notation, exponent notation with at least two
// exponent digits ("1e-05", "1.5e+06") when the decimal exponent is below
// -4 or is 6 or more; "NaN", "+Inf" and "-Inf" for the others.
std::string GeneralNumberText(double value);
std::string GeneralNumberText(float value);

// Plain form: plain notation at any magnitude ("1e21" gives a 1 and 21
// zeros); "NaN", "+Inf" and "-Inf" as in the general form.
std::string PlainNumberText(double value);
std::string PlainNumberText(float value);

// Fixed form: plain notation whose whole part is the value's own exact
// digits and whose fraction is the shortest that reads back as the value
// (1e23 gives 99999999999999991611392, where the plain form gives a 1 and 23
// zeros); "NaN", "+Inf" and "-Inf" as in the general form.
std::string FixedNumberText(double value);

// Shortest form: whichever of plain and exponent notation is the shorter
// text, the plain one on a tie ("1e+16", "1e-04", "0.001", "123.5"); "NaN", "+Inf"
// and "-Inf" as in the general form.
std::string ShortestNumberText(double value);

// A 32-bit value widened as its shortest text reads: the double nearest to
// the digits that read back as value (0.1f gives 0.1, not
// 0.10000000149011612), for records that carry 32-bit numbers into 64-bit
// forms. NaN and the infinities stay as they are.
double ShortestFloatAsDouble(float value);

}  // namespace tarvo::strings
