# Minimal stand-in for the PostgreSQL column types.
from sqlalchemy import TypeEngine


class JSONB(TypeEngine):
    pass


class ENUM(TypeEngine):
    def __init__(self, *labels, name, schema=None, create_type=True):
        if not all(isinstance(label, str) for label in labels):
            raise TypeError(f"ENUM labels {labels!r}")
        self.labels = labels
        self.name = name
        self.schema = schema
        self.create_type = create_type


class UUID(TypeEngine):
    def __init__(self, *, as_uuid=False):
        self.as_uuid = as_uuid
