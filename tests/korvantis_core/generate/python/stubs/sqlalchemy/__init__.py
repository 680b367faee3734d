# Minimal stand-in for the column types generated modules name.


class TypeEngine:
    pass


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
