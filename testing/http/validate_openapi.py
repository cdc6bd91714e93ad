"""Checks an API document (JSON or YAML) against the official OpenAPI
meta-schema of its version, as Debian's openapi-specification package
installs them, with python3-jsonschema. Exit status 0: valid; 1: invalid, the
reason on standard error; 2: no meta-schema for the version.

    python3 validate_openapi.py DOCUMENT [SCHEMA_DIR]
"""
import json
import sys

import jsonschema
import yaml


def main():
    path = sys.argv[1]
    schema_dir = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/openapi-specification/schemas"
    with open(path, encoding="utf-8") as f:
        doc = yaml.safe_load(f) if path.endswith((".yaml", ".yml")) else json.load(f)
    version = str(doc.get("swagger") or doc.get("openapi") or "")
    if version.startswith("2."):
        folder = "v2.0"
    elif version.startswith("3.0."):
        folder = "v3.0"
    else:
        print(f"no meta-schema for version {version!r}", file=sys.stderr)
        return 2
    with open(f"{schema_dir}/{folder}/schema.json", encoding="utf-8") as f:
        schema = json.load(f)
    try:
        jsonschema.validators.validator_for(schema)(schema).validate(doc)
    except jsonschema.ValidationError as e:
        print(e.message, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
