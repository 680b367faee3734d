# Minimal stand-in for the column types generated modules name.


class TypeEngine:
    def __init__(self, *arguments):
        self.arguments = arguments


class ARRAY(TypeEngine):
    def __init__(self, item_type):
        if not (isinstance(item_type, TypeEngine) or isinstance(item_type, type) and issubclass(item_type, TypeEngine)):
            raise TypeError(f"ARRAY of {item_type!r}")
        self.item_type = item_type


class ForeignKeyConstraint:
    def __init__(self, columns, refcolumns):
        if len(columns) != len(refcolumns) or not columns:
            raise TypeError("a key needs as many referred columns as it has columns")
        self.columns = list(columns)
        self.refcolumns = list(refcolumns)


class MetaData:
    pass


class Column:
    def __init__(self, name, *arguments):
        if not isinstance(name, str):
            raise TypeError(f"column name {name!r}")
        self.name = name
        self.table = None


class Table:
    """A table of another schema, as a module declares it for its keys."""

    def __init__(self, name, metadata, *columns, schema=None):
        if not isinstance(metadata, MetaData) or not all(isinstance(c, Column) for c in columns):
            raise TypeError(f"Table({name!r}, ...) takes a MetaData and columns")
        self.name = name
        self.schema = schema
        self.c = {}
        for column in columns:
            column.table = self
            self.c[column.name] = column


class Identity:
    def __init__(self, *, always=False):
        self.always = always


class Computed:
    def __init__(self, sqltext, *, persisted=None):
        if not isinstance(sqltext, str):
            raise TypeError(f"Computed({sqltext!r})")
        self.sqltext = sqltext
        self.persisted = persisted


class BigInteger(TypeEngine):
    pass


class SmallInteger(TypeEngine):
    pass


class Text(TypeEngine):
    pass


class Unicode(TypeEngine):
    pass


class Double(TypeEngine):
    pass


class Boolean(TypeEngine):
    pass


class Numeric(TypeEngine):
    pass


class Integer(TypeEngine):
    pass


class Float(TypeEngine):
    pass


class Date(TypeEngine):
    pass


class DateTime(TypeEngine):
    pass


class Time(TypeEngine):
    pass


class Interval(TypeEngine):
    pass


class JSON(TypeEngine):
    pass
