# Minimal stand-in for the PostgreSQL column types.
from sqlalchemy import TypeEngine


class JSONB(TypeEngine):
    pass
