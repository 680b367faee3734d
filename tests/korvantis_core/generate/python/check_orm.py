#!/usr/bin/env python3
"""Uses every module of a generated tree with the real ORM libraries, as a
service would: imports the modules, calls every default factory, mounts every
controller in a FastAPI application and builds its OpenAPI document,
configures the mappers, creates the tables in a fresh database, inserts a row
per table through the table model (by database column names, as a client
sends them), reads it back, follows every relation both ways and builds every
model (response, create, update) from the row, checking that no value is lost.

Only the framework package is a stand-in (framework/korvantis_core); SQLModel,
SQLAlchemy, pydantic and FastAPI are the installed ones.

Usage: check_orm.py ROOT sqlite
       check_orm.py ROOT postgresql URL      (a libpq URL; fresh schemas are made and dropped)

Tables that refer to each other form a group; each group runs in its own
interpreter, so that a broken mapper (which stops every model of its
registry) does not hide what the other groups do.
"""
import ast
import datetime
import decimal
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import traceback
import uuid

KINDS = ("entity_table", "entity_view")
HERE = pathlib.Path(__file__).resolve().parent
KEY_LITERAL = re.compile(r"(?:get_foreign_schema\(\)\}|get_sqlmodel_schema\('(\w+)'\)\}\.)(\w+)\.")


# ---- the driver: groups of modules, one interpreter each ------------------

def modules(root):
    """(package, kind, module) of every generated entity module."""
    for schema in sorted(p for p in root.iterdir() if (p / "__init__.py").is_file()):
        for kind in KINDS:
            for path in sorted((schema / "generate" / kind).glob("*.py")):
                if path.name != "__init__.py":
                    yield schema.name, kind, path.stem


def groups(root):
    """Entity modules joined by relations or keys, each group a sorted list."""
    parent = {}

    def find(x):
        while parent.setdefault(x, x) != x:
            x = parent[x]
        return x

    def union(a, b):
        parent[find(a)] = find(b)

    known = set(modules(root))
    for package, kind, name in known:
        me = (package, kind, name)
        find(me)
        text = (root / package / "generate" / kind / f"{name}.py").read_text(encoding="utf-8")
        for node in ast.walk(ast.parse(text)):
            if isinstance(node, ast.ImportFrom) and node.level == 1 and node.module:
                other = (package, kind, node.module)
                if other in known:
                    union(me, other)
        for schema, table in KEY_LITERAL.findall(text):
            other = (schema or package, "entity_table", table)
            if other in known:
                union(me, other)
    out = {}
    for item in known:
        out.setdefault(find(item), []).append(item)
    return sorted(sorted(group) for group in out.values())


def drive(root, dialect, url):
    failures = 0
    packages = sorted({package for package, _, _ in modules(root)})
    for index, group in enumerate(groups(root)):
        label = ", ".join(f"{p}.{k}.{n}" for p, k, n in group)
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        with tempfile.TemporaryDirectory() as tmp:
            if dialect == "sqlite":
                env["KORVANTIS_STUB_SCHEMAS"] = "0"
                target = "sqlite:///" + str(pathlib.Path(tmp) / "orm.db")
            else:
                env["KORVANTIS_STUB_SCHEMAS"] = "1"
                # Every schema the tree names is mapped to a fresh one, so a
                # key that skips the host's mapping names a schema that is not there.
                env["KORVANTIS_SCHEMA_MAP"] = ",".join(
                    f"{p}=orm_{os.getpid()}_{index}_{p}" for p in packages)
                target = url
            result = subprocess.run([sys.executable, __file__, "--group", str(root), dialect, target,
                                     json.dumps(group)], env=env, capture_output=True, text=True)
        if result.returncode != 0:
            failures += 1
            print(f"group [{label}] fails:\n{result.stdout}{result.stderr}", file=sys.stderr)
    if not groups(root):
        print(f"{root}: no generated module", file=sys.stderr)
        return 1
    return 1 if failures else 0


# ---- one group, in its own interpreter ---------------------------------------

class Failures(list):
    def check(self, ok, what):
        if not ok:
            self.append(what)
        return ok


def sample(column, n):
    """A value of the column's type: n tells rows apart."""
    import sqlalchemy as sa
    from sqlalchemy.dialects import postgresql
    t = column.type
    if type(t).__name__ in ("GUID", "UUID", "Uuid"):
        return uuid.UUID(int=n)
    if isinstance(t, sa.Interval):
        return datetime.timedelta(hours=n, minutes=30)
    if isinstance(t, sa.types.TypeDecorator):  # SQLModel's AutoString
        t = t.impl if isinstance(t.impl, sa.types.TypeEngine) else t.impl()
    if isinstance(t, sa.ARRAY):
        item = t.item_type
        if isinstance(item, sa.Integer):
            return [n, n + 1]
        return [f"a{n}", f"b{n}"]
    if isinstance(t, (sa.JSON, postgresql.JSONB)):
        return {"n": n, "list": [1, "two", None], "nested": {"k": "v"}}
    if isinstance(t, sa.Boolean):
        return n % 2 == 1
    if isinstance(t, sa.Integer):
        return n
    if isinstance(t, sa.DateTime):
        return datetime.datetime(2024, 5, 6, 7, 8, n)
    if isinstance(t, sa.Date):
        return datetime.date(2024, 5, n)
    if isinstance(t, sa.Time):
        return datetime.time(7, 8, n)
    if isinstance(t, sa.Numeric) and not isinstance(t, sa.Float):
        return decimal.Decimal(f"{n}.25")
    if isinstance(t, sa.Float):
        return n + 0.5
    if isinstance(t, sa.LargeBinary):
        return bytes([0, n, 255])
    if isinstance(t, sa.String):
        text = f"t{n}-{column.name}"
        return text[: t.length] if t.length else text
    raise TypeError(f"no sample for column {column} of type {t!r}")


def same(a, b):
    return a == b


def fields_of(model):
    return getattr(model, "__fields__", None) or getattr(model, "model_fields", {})


def run_group(root, dialect, url, group):
    sys.path[:0] = [str(HERE / "framework"), str(root)]
    import importlib
    import korvantis_core  # noqa: F401 - the stand-in's backports come first
    import sqlalchemy as sa
    from fastapi import FastAPI
    from sqlalchemy.orm import configure_mappers
    from sqlmodel import SQLModel

    fail = Failures()
    loaded = []
    for package, kind, name in group:
        module = importlib.import_module(f"{package}.generate.{kind}.{name}")
        loaded.append(module)
        controller = root / package / "generate" / kind.replace("entity", "controller") / f"{name}.py"
        if controller.is_file():
            loaded.append(importlib.import_module(f"{package}.generate.{kind.replace('entity', 'controller')}.{name}"))

    # Default factories give values of their field's type.
    for module in loaded:
        for cls in vars(module).values():
            if isinstance(cls, type) and cls.__module__ == module.__name__:
                for attribute, field in fields_of(cls).items():
                    info = field.field_info
                    if info.default_factory is not None:
                        value = info.default_factory()
                        _, error = field.validate(value, {}, loc=attribute)
                        fail.check(error is None, f"{cls.__name__}.{attribute}: default factory gives {value!r}: {error}")

    app = FastAPI()
    for module in loaded:
        if hasattr(module, "router"):
            app.include_router(module.router)
    document = app.openapi()
    fail.check(document.get("paths"), "the OpenAPI document has no paths")
    json.dumps(document)

    configure_mappers()

    tables = [cls for module in loaded for cls in vars(module).values()
              if isinstance(cls, type) and cls.__module__ == module.__name__ and issubclass(cls, SQLModel)
              and hasattr(cls, "__table__")]
    registries = []
    for cls in tables:
        if cls.__mapper__.registry not in registries:
            registries.append(cls.__mapper__.registry)

    connect_url = url if dialect == "sqlite" else "postgresql+psycopg2://" + url.split("://", 1)[1]
    engine = sa.create_engine(connect_url)
    if dialect == "sqlite":
        @sa.event.listens_for(engine, "connect")
        def keys_on(connection, _):
            connection.execute("PRAGMA foreign_keys=ON")
    schemas = sorted({cls.__table__.schema for cls in tables if cls.__table__.schema})
    try:
        with engine.begin() as connection:
            for schema in schemas:
                connection.execute(sa.text(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'))
                connection.execute(sa.text(f'CREATE SCHEMA "{schema}"'))
        # Registries whose keys name tables of another registry come last;
        # the host reflects those tables into the referring metadata.
        made = set()
        for reg in sorted(registries, key=lambda r: any(
                fk.target_fullname.rpartition(".")[0] not in r.metadata.tables
                for t in r.metadata.tables.values() for fk in t.foreign_keys)):
            for table in list(reg.metadata.tables.values()):
                for fk in list(table.foreign_keys):
                    target = fk.target_fullname.rpartition(".")[0]
                    if target not in reg.metadata.tables:
                        schema, _, name = target.rpartition(".")
                        if fail.check(target in made, f"{table.fullname}: key to {fk.target_fullname}, a table "
                                                      f"this database does not have (made: {sorted(made)})"):
                            sa.Table(name, reg.metadata, schema=schema or None, autoload_with=engine)
            reg.metadata.create_all(engine)
            made.update(reg.metadata.tables)
        if fail:
            raise AssertionError("\n".join(fail))
        check_rows(engine, tables, fail)
    finally:
        if schemas:
            with engine.begin() as connection:
                for schema in schemas:
                    connection.execute(sa.text(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'))
        engine.dispose()
    return fail


def check_rows(engine, tables, fail):
    import sqlalchemy as sa
    from sqlalchemy.orm import Session

    by_table = {cls.__table__: cls for cls in tables}
    order = [t for t in sa.sql.util.sort_tables(by_table, skip_fn=lambda fk: fk.parent.table is fk.column.table)
             if t in by_table]
    rows = {}  # table -> list of {column name: value}
    for table in order:
        cls = by_table[table]
        self_keys = [fk for fk in table.foreign_key_constraints if fk.referred_table is table]
        count = 2 if self_keys else 1
        rows[table] = []
        for n in range(1, count + 1):
            values = {c.name: sample(c, n) for c in table.columns}
            for constraint in table.foreign_key_constraints:
                parent_rows = rows.get(constraint.referred_table)
                if constraint.referred_table is table:
                    parent_rows = rows[table][:1] or None
                for element in constraint.elements:
                    values[element.parent.name] = parent_rows[0][element.column.name] if parent_rows else None
            rows[table].append(values)

    module_models = {}
    with Session(engine) as session:
        for table in order:
            cls = by_table[table]
            for values in rows[table]:
                # As a client sends them: by database column name.
                obj = cls(**values)
                for column in table.columns:
                    attribute = cls.__mapper__.get_property_by_column(column).key
                    fail.check(same(getattr(obj, attribute), values[column.name]) or values[column.name] is None,
                               f"{cls.__name__}(**{{{column.name!r}: ...}}) keeps {getattr(obj, attribute)!r}, "
                               f"not {values[column.name]!r}")
                session.add(obj)
                session.flush()
        session.commit()

    with Session(engine) as session:
        for table in order:
            cls = by_table[table]
            mapper = cls.__mapper__
            module = sys.modules[cls.__module__]
            module_models[cls] = [m for m in vars(module).values()
                                  if isinstance(m, type) and m.__module__ == module.__name__ and m is not cls
                                  and fields_of(m)]
            for values in rows[table]:
                key = tuple(values[c.name] for c in mapper.primary_key)
                obj = session.get(cls, key)
                if not fail.check(obj is not None, f"{cls.__name__}: row {key} not read back"):
                    continue
                for column in table.columns:
                    attribute = mapper.get_property_by_column(column).key
                    fail.check(same(getattr(obj, attribute), values[column.name]),
                               f"{cls.__name__}.{attribute} reads back {getattr(obj, attribute)!r}, "
                               f"not {values[column.name]!r}")
                check_relations(obj, fail)
                check_models(obj, module_models[cls], fail)
        # Keys with a default factory: a row inserted without them.
        for table in order:
            cls = by_table[table]
            keys = [c for c in table.primary_key.columns if not c.foreign_keys]
            if len(keys) != 1 or not fields_of(cls)[cls.__mapper__.get_property_by_column(keys[0]).key] \
                    .field_info.default_factory:
                continue
            values = {c.name: rows[table][0][c.name] if c.foreign_keys else sample(c, 3)
                      for c in table.columns if c is not keys[0]}
            try:
                with session.begin_nested():
                    session.add(cls(**values))
            except Exception as e:  # noqa: BLE001 - reported
                fail.append(f"{cls.__name__}: a row without its key fails: {type(e).__name__}: {e}")
        session.rollback()


def check_relations(obj, fail):
    """Every relation of the row leads somewhere, and the other side leads back."""
    cls = type(obj)
    for relation in cls.__mapper__.relationships:
        other = getattr(obj, relation.key)
        back = relation.back_populates
        if relation.uselist:
            if not other:
                continue  # nothing refers to this row by that key
            for item in other:
                fail.check(getattr(item, back) is obj, f"{cls.__name__}.{relation.key} -> "
                                                      f"{type(item).__name__}.{back} does not lead back")
        else:
            key_columns = [c for c in relation.local_columns]
            if all(getattr(obj, cls.__mapper__.get_property_by_column(c).key) is None for c in key_columns):
                continue
            if not fail.check(other is not None, f"{cls.__name__}.{relation.key} finds no parent"):
                continue
            fail.check(obj in getattr(other, back), f"{cls.__name__}.{relation.key} -> "
                                                     f"{type(other).__name__}.{back} does not hold the row")


def check_models(obj, models, fail):
    """Each model of the module built from the row, by attribute and by JSON name, keeps every value."""
    from korvantis_core import BaseResponse
    for model in models:
        fields = fields_of(model)
        wants = {name: getattr(obj, name) for name in fields if hasattr(type(obj), name)}
        fail.check(len(wants) == len(fields), f"{model.__name__} has fields the row has not: "
                                              f"{sorted(set(fields) - set(wants))}")
        if issubclass(model, BaseResponse):
            built = {"from_orm": model.from_orm(obj)}
        else:
            built = {}
        built["by attribute"] = model(**wants)
        built["by JSON name"] = model(**{fields[name].alias: value for name, value in wants.items()})
        for how, instance in built.items():
            for name, value in wants.items():
                fail.check(same(getattr(instance, name), value) or (value is None and getattr(instance, name) is None),
                           f"{model.__name__} built {how} gives {name}={getattr(instance, name)!r}, not {value!r}")
            dumped = json.loads(instance.json(by_alias=True))
            fail.check(set(dumped) == {fields[name].alias for name in fields},
                       f"{model.__name__} built {how}: JSON names {sorted(dumped)}")


def main(argv):
    if argv[1:2] == ["--group"]:
        root, dialect, url, group = pathlib.Path(argv[2]), argv[3], argv[4], [tuple(g) for g in json.loads(argv[5])]
        try:
            fail = run_group(root, dialect, url, group)
        except Exception:  # noqa: BLE001 - the group's first error, whole
            traceback.print_exc()
            return 1
        for line in fail:
            print(line)
        return 1 if fail else 0
    root = pathlib.Path(argv[1]).resolve()
    dialect = argv[2]
    url = argv[3] if len(argv) > 3 else ""
    return drive(root, dialect, url)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
