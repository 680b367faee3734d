#!/usr/bin/env python3
"""Uses every module of a generated tree with the real ORM libraries, as a
service would: imports the modules, calls every default factory, mounts every
controller in a FastAPI application and builds its OpenAPI document,
configures the mappers, creates the tables in a fresh database, inserts a row
per table through the table model (by database column names, as a client
sends them), reads it back, follows every relation both ways and builds every
model (response, create, update) from the row, checking that no value is lost.
Columns the database writes itself (identity, generated) are left out of the
rows written and read back from the database; JSON columns hold objects,
arrays, texts, numbers, booleans and null, one row each.

With --ddl, the same runs again against the tables as the database has them:
the file's statements (one a line; on PostgreSQL the tree's schema names in
them mapped like the tree's own) make them, then create_all() adds nothing.

Only the framework package is a stand-in (framework/korvantis_core); SQLModel,
SQLAlchemy, pydantic and FastAPI are the installed ones.

Usage: check_orm.py ROOT sqlite [--ddl FILE]
       check_orm.py ROOT postgresql URL [--ddl FILE]   (a libpq URL; fresh schemas are made and dropped)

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


def referred_tables(text):
    """(schema, table) of the tables of other schemas a module declares as
    Table("t", MetaData(), ..., schema=RunningConfig.get_sqlmodel_schema('s'))."""
    for node in ast.walk(ast.parse(text)):
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id == "Table" and node.args \
                and isinstance(node.args[0], ast.Constant):
            for keyword in node.keywords:
                value = keyword.value
                if keyword.arg == "schema" and isinstance(value, ast.Call) and value.args and \
                        isinstance(value.args[0], ast.Constant):
                    yield value.args[0].value, node.args[0].value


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
        for schema, table in KEY_LITERAL.findall(text) + list(referred_tables(text)):
            other = (schema or package, "entity_table", table)
            if other in known:
                union(me, other)
    out = {}
    for item in known:
        out.setdefault(find(item), []).append(item)
    return sorted(sorted(group) for group in out.values())


def drive(root, dialect, url, ddl):
    failures = 0
    packages = sorted({package for package, _, _ in modules(root)})
    for index, group in enumerate(groups(root)):
        label = ", ".join(f"{p}.{k}.{n}" for p, k, n in group)
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        with tempfile.TemporaryDirectory() as tmp:
            if dialect == "sqlite":
                env["KORVANTIS_STUB_SCHEMAS"] = "0"
                target = tmp  # one fresh database file per run
            else:
                env["KORVANTIS_STUB_SCHEMAS"] = "1"
                # Every schema the tree names is mapped to a fresh one, so a
                # key that skips the host's mapping names a schema that is not there.
                env["KORVANTIS_SCHEMA_MAP"] = ",".join(
                    f"{p}=orm_{os.getpid()}_{index}_{p}" for p in packages)
                target = url
            result = subprocess.run([sys.executable, __file__, "--group", str(root), dialect, target,
                                     json.dumps(group), ddl or ""], env=env, capture_output=True, text=True)
        if result.returncode != 0:
            failures += 1
            print(f"group [{label}] fails:\n{result.stdout}{result.stderr}", file=sys.stderr)
    if not groups(root):
        print(f"{root}: no generated module", file=sys.stderr)
        return 1
    return 1 if failures else 0


# ---- one group, in its own interpreter ---------------------------------------

class Failures(list):
    prefix = ""

    def check(self, ok, what):
        if not ok:
            self.append(self.prefix + what)
        return ok


# What a JSON column holds, one value a row: an object, an array, a text, a
# number, a boolean and null.
JSON_SAMPLES = ({"n": 1, "list": [1, "two", None], "nested": {"k": "v"}}, [{"sku": "A", "qty": 2}], "just text", 42,
                True, None)


# Left out of the create and update models; the framework's data service fills them.
AUDIT_COLUMNS = ("create_person", "create_date", "modify_person", "modify_date", "create_by", "create_at", "update_by",
                 "update_at", "tenant_id")


def is_json(column_type):
    import sqlalchemy as sa
    from sqlalchemy.dialects import postgresql
    return isinstance(column_type, (sa.JSON, postgresql.JSONB))


def sample(column, n, database_type=None):
    """A value of the column's type (of `database_type`, the column's type in
    the database, where that is an enum): n tells rows apart."""
    import sqlalchemy as sa
    if isinstance(database_type, sa.Enum):
        return database_type.enums[n % len(database_type.enums)]
    if isinstance(database_type, sa.ARRAY) and isinstance(database_type.item_type, sa.Enum):
        labels = database_type.item_type.enums
        return [labels[(n + k) % len(labels)] for k in range(2)]
    if isinstance(database_type, sa.ARRAY) and type(database_type.item_type).__name__ == "UUID":
        return [uuid.UUID(int=n), uuid.UUID(int=n + 100)]
    t = column.type
    if type(t).__name__ in ("GUID", "UUID", "Uuid"):
        return uuid.UUID(int=n)
    if isinstance(t, sa.Interval):
        return datetime.timedelta(hours=n, minutes=30)
    if isinstance(t, sa.types.TypeDecorator):  # SQLModel's AutoString
        t = t.impl if isinstance(t.impl, sa.types.TypeEngine) else t.impl()
    if isinstance(t, sa.ARRAY):
        item = t.item_type
        if isinstance(item, sa.Enum):
            return [item.enums[(n + k) % len(item.enums)] for k in range(2)]
        if type(item).__name__ in ("UUID", "Uuid"):
            return [uuid.UUID(int=n), uuid.UUID(int=n + 100)]
        if isinstance(item, sa.Integer):
            return [n, n + 1]
        return [f"a{n}", f"b{n}"]
    if is_json(t):
        return JSON_SAMPLES[(n - 1) % len(JSON_SAMPLES)]
    if isinstance(t, sa.Boolean):
        return n % 2 == 1
    if isinstance(t, sa.Integer):
        return n
    if isinstance(t, sa.DateTime):
        return datetime.datetime(2024, 5, 6, 7, 8) + datetime.timedelta(seconds=n)
    if isinstance(t, sa.Date):
        return datetime.date(2024, 1, 1) + datetime.timedelta(days=n)
    if isinstance(t, sa.Time):
        return datetime.time(7, n // 60 % 60, n % 60)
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


def written_by_database(column):
    """The database numbers or computes the column: no insert or update names it."""
    return column.computed is not None or column.identity is not None


def same(a, b, exact=False):
    """Equal values; `exact`: JSON values, where 1 is not true. A time without
    a zone written to a column with one reads back in the session's zone (UTC)."""
    if exact:
        return json.dumps(a, sort_keys=True, default=str) == json.dumps(b, sort_keys=True, default=str)
    if isinstance(a, datetime.datetime) and isinstance(b, datetime.datetime) and (a.tzinfo is None) != (b.tzinfo is None):
        aware = a if a.tzinfo else b
        return aware.utcoffset() == datetime.timedelta(0) and a.replace(tzinfo=None) == b.replace(tzinfo=None)
    return a == b


def fields_of(model):
    return getattr(model, "__fields__", None) or getattr(model, "model_fields", {})


def is_view(cls):
    return ".generate.entity_view." in cls.__module__


def run_group(root, dialect, url, group, ddl):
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
    # A registry whose keys name tables of another registry is created after
    # that one: its keys refer to tables the database has by then.
    registries = []
    for cls in tables:
        if cls.__mapper__.registry not in registries:
            registries.append(cls.__mapper__.registry)

    def outside(reg):
        return {fk.target_fullname.rpartition(".")[0] for t in reg.metadata.tables.values() for fk in t.foreign_keys
                if fk.target_fullname.rpartition(".")[0] not in reg.metadata.tables}

    ordered = []
    while len(ordered) < len(registries):
        made = {name for reg in ordered for name in reg.metadata.tables}
        ready = [r for r in registries if r not in ordered and outside(r) <= made] or \
                [r for r in registries if r not in ordered]
        ordered.append(ready[0])

    schema_map = dict(item.split("=", 1) for item in os.environ.get("KORVANTIS_SCHEMA_MAP", "").split(",") if item)
    statements = pathlib.Path(ddl).read_text(encoding="utf-8").splitlines() if ddl else None
    if statements and schema_map:
        names = re.compile(r"\b(" + "|".join(map(re.escape, sorted(schema_map, key=len, reverse=True))) + r")\b")
        statements = [names.sub(lambda m: schema_map[m.group(1)], line) for line in statements]
    runs = [("made by create_all()", None)]
    if statements is not None:
        runs.append(("as the database has them", [line for line in statements if line.strip()]))
    for index, (label, run_statements) in enumerate(runs):
        fail.prefix = f"[{label}] "
        if dialect == "sqlite":
            connect_url = "sqlite:///" + str(pathlib.Path(url) / f"orm{index}.db")
        else:
            connect_url = "postgresql+psycopg2://" + url.split("://", 1)[1]
        engine = sa.create_engine(connect_url)
        if dialect == "sqlite":
            @sa.event.listens_for(engine, "connect")
            def keys_on(connection, _):
                connection.execute("PRAGMA foreign_keys=ON")
        schemas = sorted(set(schema_map.values()) | {cls.__table__.schema for cls in tables if cls.__table__.schema})
        try:
            with engine.begin() as connection:
                for schema in schemas:
                    connection.execute(sa.text(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'))
                    if run_statements is None:
                        connection.execute(sa.text(f'CREATE SCHEMA "{schema}"'))
                for statement in run_statements or ():
                    connection.exec_driver_sql(statement)
                # Enum types the models name but do not create are the database's.
                for cls in tables:
                    for column in cls.__table__.columns:
                        item = getattr(column.type, "item_type", column.type)
                        if isinstance(item, sa.Enum) and getattr(item, "create_type", True) is False:
                            item.create(connection, checkfirst=True)
            made = set()
            before = len(fail)
            for reg in ordered:
                fail.check(outside(reg) <= made, f"keys to tables this database does not have: "
                                                 f"{sorted(outside(reg) - made)}")
                reg.metadata.create_all(engine)
                made.update(reg.metadata.tables)
            if len(fail) > before:
                raise AssertionError("\n".join(fail[before:]))
            check_rows(engine, tables, fail, run_statements is not None)
        finally:
            if schemas:
                with engine.begin() as connection:
                    for schema in schemas:
                        connection.execute(sa.text(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'))
            engine.dispose()
    return fail


def numbered_by_database(engine, column):
    """The database gives the key column a number when an insert leaves it out."""
    import sqlalchemy as sa
    info = {c["name"]: c for c in sa.inspect(engine).get_columns(column.table.name, schema=column.table.schema)}
    described = info.get(column.name, {})
    if engine.dialect.name == "sqlite":
        # A key declared INTEGER is the row id.
        return str(described.get("type", "")).upper() == "INTEGER" and len(column.table.primary_key.columns) == 1
    return bool(described.get("autoincrement")) or "identity" in described


def check_rows(engine, tables, fail, real_database):
    import sqlalchemy as sa
    from sqlalchemy.orm import Session

    by_table = {cls.__table__: cls for cls in tables}
    by_name = {table.fullname: table for table in by_table}

    def parent_of(constraint):
        # A key into another registry's table names it through a stand-in of its own.
        referred = constraint.referred_table
        return by_name.get(referred.fullname, referred)

    extra = [(parent_of(c), t) for t in by_table for c in t.foreign_key_constraints
             if parent_of(c) is not c.referred_table and parent_of(c) in by_table]
    order = [t for t in sa.sql.util.sort_tables(by_table, skip_fn=lambda fk: fk.parent.table is fk.column.table,
                                                extra_dependencies=extra)
             if t in by_table]
    rows = {}  # table -> list of {column name: value}
    objects = {}
    later = []  # (table, row index, key) of keys whose parent is written after the row
    with Session(engine) as session:
        for table in order:
            cls = by_table[table]
            mapper = cls.__mapper__
            # Views are read, not written, where they are the database's.
            if real_database and is_view(cls):
                continue
            self_keys = [fk for fk in table.foreign_key_constraints if fk.referred_table is table]
            count = max(2 if self_keys else 1,
                        len(JSON_SAMPLES) if any(is_json(c.type) for c in table.columns) else 1)
            rows[table] = []
            objects[table] = []
            # Keys the database numbers are left out, as a client leaves them out.
            keys = list(table.primary_key.columns)
            numbered = {c for c in keys if len(keys) == 1 and not c.foreign_keys and isinstance(c.type, sa.Integer)
                        and not fields_of(cls)[mapper.get_property_by_column(c).key].field_info.default_factory
                        and numbered_by_database(engine, c)}
            # Enum columns the models read as text take the database's labels.
            database_types = {c["name"]: c["type"] for c in
                              sa.inspect(engine).get_columns(table.name, schema=table.schema)}
            for n in range(1, count + 1):
                values = {c.name: sample(c, n, database_types.get(c.name)) for c in table.columns
                          if not written_by_database(c) and c not in numbered}
                for constraint in table.foreign_key_constraints:
                    parent = parent_of(constraint)
                    parent_rows = rows[table][:1] if parent is table else rows.get(parent)
                    for element in constraint.elements:
                        values[element.parent.name] = parent_rows[0][element.column.name] if parent_rows else None
                    if not parent_rows and parent is not table and parent in by_table:
                        later.append((table, n - 1, constraint))
                # As a client sends them: by database column name.
                obj = cls(**values)
                for column in table.columns:
                    if column.name not in values:
                        continue
                    attribute = mapper.get_property_by_column(column).key
                    fail.check(same(getattr(obj, attribute), values[column.name], is_json(column.type))
                               or values[column.name] is None,
                               f"{cls.__name__}(**{{{column.name!r}: ...}}) keeps {getattr(obj, attribute)!r}, "
                               f"not {values[column.name]!r}")
                session.add(obj)
                session.flush()
                for column in table.columns:
                    if written_by_database(column) or column in numbered:
                        values[column.name] = getattr(obj, mapper.get_property_by_column(column).key)
                        fail.check(values[column.name] is not None or column.computed is not None,
                                   f"{cls.__name__}.{column.name}: the database gave no value")
                rows[table].append(values)
                objects[table].append(obj)
        # Keys both ways between two tables: the row written first refers to
        # the other once that one is there (a department and its head).
        for table, index, constraint in later:
            parent_rows = rows.get(parent_of(constraint))
            if not parent_rows:
                continue
            obj = objects[table][index]
            for element in constraint.elements:
                value = parent_rows[0][element.column.name]
                setattr(obj, by_table[table].__mapper__.get_property_by_column(element.parent).key, value)
                rows[table][index][element.parent.name] = value
            session.flush()
        session.commit()

    module_models = {}
    with Session(engine) as session:
        for table in order:
            cls = by_table[table]
            mapper = cls.__mapper__
            module = sys.modules[cls.__module__]
            module_models[cls] = [m for m in vars(module).values()
                                  if isinstance(m, type) and m.__module__ == module.__name__ and m is not cls
                                  and fields_of(m)]
            written = {mapper.get_property_by_column(c).key for c in table.columns if written_by_database(c)}
            exact = {mapper.get_property_by_column(c).key for c in table.columns if is_json(c.type)}
            if table not in rows:
                for obj in session.query(cls).all():
                    check_models(obj, module_models[cls], written, exact, fail)
                continue
            for values in rows[table]:
                key = tuple(values[c.name] for c in mapper.primary_key)
                obj = session.get(cls, key)
                if not fail.check(obj is not None, f"{cls.__name__}: row {key} not read back"):
                    continue
                for column in table.columns:
                    attribute = mapper.get_property_by_column(column).key
                    fail.check(same(getattr(obj, attribute), values[column.name], is_json(column.type)),
                               f"{cls.__name__}.{attribute} reads back {getattr(obj, attribute)!r}, "
                               f"not {values[column.name]!r}")
                check_relations(obj, fail)
                check_models(obj, module_models[cls], written, exact, fail)
        # A row as the create endpoint makes it: the Create model from what a
        # client sends, the table model from that. Keys come from their
        # factory, from the database or from the client.
        for table in order:
            cls = by_table[table]
            create = getattr(sys.modules[cls.__module__], cls.__name__ + "Create", None)
            if table not in rows or create is None:
                continue
            mapper = cls.__mapper__
            fields = fields_of(create)
            database_types = {c["name"]: c["type"] for c in
                              sa.inspect(engine).get_columns(table.name, schema=table.schema)}
            sent = {}
            for column in table.columns:
                attribute = mapper.get_property_by_column(column).key
                if attribute in fields:
                    sent[fields[attribute].alias] = rows[table][0][column.name] if column.foreign_keys and \
                        not column.primary_key else sample(column, 99, database_types.get(column.name))
            for constraint in table.foreign_key_constraints:
                parent_rows = rows.get(parent_of(constraint))
                for element in constraint.elements:
                    attribute = mapper.get_property_by_column(element.parent).key
                    if attribute in fields and parent_rows:
                        sent[fields[attribute].alias] = parent_rows[0][element.column.name]
            try:
                with session.begin_nested():
                    obj = cls(**create(**sent).dict())
                    # The audit and tenant columns the data service fills.
                    for column in table.columns:
                        if column.name in AUDIT_COLUMNS:
                            setattr(obj, mapper.get_property_by_column(column).key,
                                    sample(column, 99, database_types.get(column.name)))
                    session.add(obj)
                    session.flush()
                    for column in table.primary_key.columns:
                        fail.check(getattr(obj, mapper.get_property_by_column(column).key) is not None,
                                   f"{cls.__name__}: a row made from {create.__name__} gets no {column.name}")
            except Exception as e:  # noqa: BLE001 - reported
                fail.append(f"{fail.prefix}{cls.__name__}: a row made from {create.__name__} fails: "
                            f"{type(e).__name__}: {e}")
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


def check_models(obj, models, written, exact, fail):
    """Each model of the module built from the row, by attribute and by JSON
    name, keeps every value; only responses carry what the database writes."""
    from korvantis_core import BaseResponse
    for model in models:
        fields = fields_of(model)
        wants = {name: getattr(obj, name) for name in fields if hasattr(type(obj), name)}
        fail.check(len(wants) == len(fields), f"{model.__name__} has fields the row has not: "
                                              f"{sorted(set(fields) - set(wants))}")
        response = issubclass(model, BaseResponse)
        fail.check(response or not (written & set(fields)), f"{model.__name__} takes columns the database writes: "
                                                             f"{sorted(written & set(fields))}")
        built = {}
        ways = {"from_orm": lambda: model.from_orm(obj)} if response else {}
        ways["by attribute"] = lambda: model(**wants)
        ways["by JSON name"] = lambda: model(**{fields[name].alias: value for name, value in wants.items()})
        for how, build in ways.items():
            try:
                built[how] = build()
            except Exception as e:  # noqa: BLE001 - reported
                fail.append(f"{fail.prefix}{model.__name__} built {how} fails: {type(e).__name__}: {e}")
        for how, instance in built.items():
            for name, value in wants.items():
                fail.check(same(getattr(instance, name), value, name in exact)
                           or (value is None and getattr(instance, name) is None),
                           f"{model.__name__} built {how} gives {name}={getattr(instance, name)!r}, not {value!r}")
            dumped = json.loads(instance.json(by_alias=True))
            fail.check(set(dumped) == {fields[name].alias for name in fields},
                       f"{model.__name__} built {how}: JSON names {sorted(dumped)}")


def main(argv):
    if argv[1:2] == ["--group"]:
        root, dialect, url, group = pathlib.Path(argv[2]), argv[3], argv[4], [tuple(g) for g in json.loads(argv[5])]
        try:
            fail = run_group(root, dialect, url, group, argv[6] if len(argv) > 6 else "")
        except Exception:  # noqa: BLE001 - the group's first error, whole
            traceback.print_exc()
            return 1
        for line in fail:
            print(line)
        return 1 if fail else 0
    arguments = argv[1:]
    ddl = ""
    if "--ddl" in arguments:
        at = arguments.index("--ddl")
        ddl = str(pathlib.Path(arguments[at + 1]).resolve())
        del arguments[at:at + 2]
    root = pathlib.Path(arguments[0]).resolve()
    dialect = arguments[1]
    url = arguments[2] if len(arguments) > 2 else ""
    return drive(root, dialect, url, ddl)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
