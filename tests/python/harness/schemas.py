"""Checks of recorded request bodies against the providers' official OpenAPI documents.

The documents live outside the repository, in ../shared/api beside it (or where
VORN_SHARED_API points); tests that need them are skipped when they are absent.

    schema = openapi_schema("openai/openapi.json", "CreateEmbeddingRequest")
    validate_body(schema, srv.requests[0].json())

or by operation: openapi_schema("openai/openapi.json", path="/embeddings", method="post").
"""

from __future__ import annotations

import functools
import json
import os
from pathlib import Path
from typing import Any

import pytest


def api_root() -> Path | None:
    """The folder of the official API references, or None when it is absent."""
    env = os.environ.get("VORN_SHARED_API")
    candidates = [Path(env)] if env else []
    repo = Path(__file__).resolve().parents[3]
    candidates.append(repo.parent / "shared" / "api")
    for c in candidates:
        if c.is_dir():
            return c.resolve()
    return None


@functools.cache
def _document(relative: str) -> dict[str, Any]:
    root = api_root()
    if root is None:
        pytest.skip("the official API references (shared/api) are not available")
    path = root / relative
    if not path.is_file():
        pytest.skip(f"{relative} is not among the official API references")
    if path.suffix == ".json":
        return json.loads(path.read_text())
    yaml = pytest.importorskip("yaml")
    return yaml.load(path.read_text(), Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))


class OpenAPISchema:
    """A JSON Schema inside an OpenAPI 3.1 document, its references resolved in it."""

    def __init__(self, relative: str, pointer: str):
        from jsonschema import Draft202012Validator
        from referencing import Registry, Resource
        from referencing.jsonschema import DRAFT202012

        document = _document(relative)
        uri = f"urn:vorn-api:{relative}"
        registry = Registry().with_resource(uri, Resource.from_contents(document, default_specification=DRAFT202012))
        self.pointer = pointer
        self.validator = Draft202012Validator({"$ref": f"{uri}#{pointer}"}, registry=registry)

    def errors(self, body: Any) -> list[str]:
        return [f"{'/'.join(map(str, e.absolute_path)) or '<root>'}: {e.message}"
                for e in self.validator.iter_errors(body)]


def openapi_schema(relative: str, name: str | None = None, *, path: str | None = None,
                   method: str = "post") -> OpenAPISchema:
    """The schema `name` of components.schemas, or the JSON request body schema of the
    operation `method path`. Skips the test when the document is absent."""
    if name is not None:
        return OpenAPISchema(relative, f"/components/schemas/{name}")
    if path is None:
        raise TypeError("give a schema name or an operation path")
    escaped = path.replace("~", "~0").replace("/", "~1")
    return OpenAPISchema(relative, f"/paths/{escaped}/{method.lower()}/requestBody/content/application~1json/schema")


def validate_body(schema: OpenAPISchema, body: Any) -> None:
    """Fails the test with every violation of the schema by `body`."""
    errors = schema.errors(body)
    if errors:
        pytest.fail(f"request body violates {schema.pointer}:\n  " + "\n  ".join(errors))
