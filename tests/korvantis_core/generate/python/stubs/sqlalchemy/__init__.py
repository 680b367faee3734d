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
        if len(columns) != len(refcolumns) or len(columns) < 2:
            raise TypeError("a key of several columns needs as many referred columns")
        self.columns = list(columns)
        self.refcolumns = list(refcolumns)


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
