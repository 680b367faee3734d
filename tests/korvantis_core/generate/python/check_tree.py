#!/usr/bin/env python3
"""Imports every module of a generated tree as a service would, with the
stand-in packages of stubs/, and checks what the ORM would find wrong later:
field annotations that are not types, default factories that fail, relations
whose back_populates do not pair up, and foreign keys that name no generated
table and column.

Usage: check_tree.py ROOT  (KORVANTIS_STUB_SCHEMAS=1 when the database has schemas)
"""
import ast
import importlib
import pathlib
import sys
import types
import typing

KINDS = ("entity_table", "entity_view", "controller_table", "controller_view")


class Checker:
    def __init__(self, root):
        self.root = pathlib.Path(root).resolve()
        self.failures = []

    def fail(self, where, what):
        self.failures.append(f"{where}: {what}")

    def modules(self):
        for schema in sorted(p for p in self.root.iterdir() if (p / "__init__.py").is_file()):
            for kind in KINDS:
                for path in sorted((schema / "generate" / kind).glob("*.py")):
                    if path.name != "__init__.py":
                        yield f"{schema.name}.generate.{kind}.{path.stem}", path

    def check_source(self, name, path):
        """Attributes declared twice in one class: the second hides the first."""
        tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
        for node in ast.walk(tree):
            if isinstance(node, ast.ClassDef):
                seen = set()
                for item in node.body:
                    if isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                        if item.target.id in seen:
                            self.fail(path, f"class {node.name} declares {item.target.id} twice")
                        seen.add(item.target.id)
        return tree

    def check_type_checking_imports(self, name, path, tree):
        package = name.rpartition(".")[0]
        for node in tree.body:
            if isinstance(node, ast.If) and isinstance(node.test, ast.Name) and node.test.id == "TYPE_CHECKING":
                for item in node.body:
                    if not isinstance(item, ast.ImportFrom):
                        continue
                    try:
                        module = importlib.import_module("." * item.level + (item.module or ""), package)
                        for alias in item.names:
                            getattr(module, alias.name)
                    except Exception as e:  # noqa: BLE001 - every failure is reported
                        self.fail(path, f"type-checking import fails: {type(e).__name__}: {e}")

    def check_annotation(self, where, attribute, annotation):
        if isinstance(annotation, str):
            return
        origin = typing.get_origin(annotation)
        if origin is not None:
            for argument in typing.get_args(annotation):
                if argument is not type(None):
                    self.check_annotation(where, attribute, argument)
            return
        if not isinstance(annotation, type):
            self.fail(where, f"annotation of {attribute} is not a type: {annotation!r}")

    def check_classes(self, name, path, module):
        from sqlmodel import FieldInfo
        for value in vars(module).values():
            if not isinstance(value, type) or value.__module__ != name:
                continue
            where = f"{path}: {value.__name__}"
            for attribute, annotation in vars(value).get("__annotations__", {}).items():
                self.check_annotation(where, attribute, annotation)
            for attribute, field in vars(value).items():
                if not isinstance(field, FieldInfo):
                    continue
                if field.default_factory is not None:
                    try:
                        field.default_factory()
                    except Exception as e:  # noqa: BLE001
                        self.fail(where, f"default factory of {attribute} fails: {type(e).__name__}: {e}")
                column = (field.sa_column_kwargs or {}).get("name", attribute)
                json_name = field.alias or attribute
                if column != attribute and json_name != column:
                    self.fail(where, f"{attribute} maps column {column} but is called {json_name} in JSON")
        for attribute, function in vars(module).items():
            if isinstance(function, types.FunctionType) and function.__module__ == name:
                for parameter, annotation in function.__annotations__.items():
                    self.check_annotation(f"{path}: {attribute}()", parameter, annotation)

    @staticmethod
    def target(annotation):
        """The class name a relation annotation names: "X" or list["X"]."""
        if isinstance(annotation, str):
            return annotation
        arguments = typing.get_args(annotation)
        return arguments[0] if arguments and isinstance(arguments[0], str) else None

    def check_tables(self):
        from sqlmodel import FieldInfo, RelationshipInfo, SQLModel
        by_schema = {}
        columns = {}
        for table in SQLModel.tables:
            package = table.__module__.split(".")[0]
            by_schema.setdefault(package, {})[table.__name__] = table
            arguments = table.__table_args__
            options = arguments[-1] if isinstance(arguments, tuple) else arguments
            schema = options.get("schema") or ""
            names = set()
            for attribute, field in vars(table).items():
                if isinstance(field, FieldInfo):
                    names.add((field.sa_column_kwargs or {}).get("name", attribute))
            columns[(schema, table.__tablename__)] = names
        for table in SQLModel.tables:
            where = f"{table.__module__}.{table.__name__}"
            classes = by_schema[table.__module__.split(".")[0]]
            annotations = vars(table).get("__annotations__", {})
            for attribute, value in vars(table).items():
                if isinstance(value, RelationshipInfo):
                    other_name = self.target(annotations.get(attribute))
                    other = classes.get(other_name)
                    if other is None:
                        self.fail(where, f"relation {attribute} names no generated class: {other_name}")
                        continue
                    back = vars(other).get(value.back_populates)
                    if not isinstance(back, RelationshipInfo) or back.back_populates != attribute or \
                            self.target(vars(other)["__annotations__"].get(value.back_populates)) != table.__name__:
                        self.fail(where, f"relation {attribute} -> {other_name}.{value.back_populates} does not pair up")
                elif isinstance(value, FieldInfo) and value.foreign_key is not None:
                    parts = value.foreign_key.split(".")
                    key = (parts[0], parts[1]) if len(parts) == 3 else ("", parts[0])
                    if len(parts) not in (2, 3) or key not in columns or parts[-1] not in columns[key]:
                        self.fail(where, f"foreign key of {attribute} names no generated column: {value.foreign_key}")
            # Keys into another schema name the columns of a table declared in the module.
            from sqlalchemy import Column, ForeignKeyConstraint
            arguments = table.__table_args__
            for constraint in arguments[:-1] if isinstance(arguments, tuple) else ():
                if not isinstance(constraint, ForeignKeyConstraint):
                    continue
                for referred in constraint.refcolumns:
                    if isinstance(referred, Column):
                        key = (referred.table.schema or "", referred.table.name)
                        if key not in columns or referred.name not in columns[key]:
                            self.fail(where, f"key names no generated column: {key[0]}.{key[1]}.{referred.name}")

    def run(self):
        stubs = pathlib.Path(__file__).resolve().parent / "stubs"
        sys.path[:0] = [str(stubs), str(self.root)]
        count = 0
        for name, path in self.modules():
            count += 1
            tree = self.check_source(name, path)
            try:
                module = importlib.import_module(name)
            except Exception as e:  # noqa: BLE001
                self.fail(path, f"import fails: {type(e).__name__}: {e}")
                continue
            self.check_type_checking_imports(name, path, tree)
            self.check_classes(name, path, module)
        if count == 0:
            self.fail(self.root, "no generated module")
        self.check_tables()
        for line in self.failures:
            print(line, file=sys.stderr)
        return 1 if self.failures else 0


if __name__ == "__main__":
    sys.exit(Checker(sys.argv[1]).run())
