# Minimal stand-in for the ORM model package, enough to import generated
# modules: fields and relationships record their options, and models record
# what they declare.

_UNSET = object()


class FieldInfo:
    def __init__(self, default=_UNSET, *, default_factory=None, alias=None, description=None, max_length=None,
                 max_digits=None, decimal_places=None, primary_key=False, unique=False, foreign_key=None, nullable=None,
                 sa_type=None, sa_column_kwargs=None, sa_column_args=None):
        if default is not _UNSET and default_factory is not None:
            raise TypeError("cannot specify both default and default_factory")
        if default_factory is not None and not callable(default_factory):
            raise TypeError("default_factory must be callable")
        from sqlalchemy import TypeEngine
        if sa_type is not None and not isinstance(sa_type, TypeEngine) and \
                not (isinstance(sa_type, type) and issubclass(sa_type, TypeEngine)):
            raise TypeError(f"sa_type must be a column type, got {sa_type!r}")
        self.default = default
        self.default_factory = default_factory
        self.alias = alias
        self.description = description
        self.max_length = max_length
        self.max_digits = max_digits
        self.decimal_places = decimal_places
        self.primary_key = primary_key
        self.unique = unique
        self.foreign_key = foreign_key
        self.nullable = nullable
        self.sa_type = sa_type
        self.sa_column_kwargs = sa_column_kwargs
        self.sa_column_args = sa_column_args


def Field(default=_UNSET, **options):
    return FieldInfo(default, **options)


class RelationshipInfo:
    def __init__(self, *, back_populates=None, sa_relationship_kwargs=None):
        self.back_populates = back_populates
        self.sa_relationship_kwargs = sa_relationship_kwargs


def Relationship(*, back_populates=None, sa_relationship_kwargs=None):
    return RelationshipInfo(back_populates=back_populates, sa_relationship_kwargs=sa_relationship_kwargs)


class SQLModel:
    """Records table models as they are declared."""

    tables = []

    def __init_subclass__(cls, table=False, registry=None, populate_by_name=False, **kwargs):
        super().__init_subclass__(**kwargs)
        cls.__is_table__ = table
        if registry is not None:
            cls.__registry__ = registry
        if table:
            if not isinstance(getattr(cls, "__tablename__", None), str):
                raise TypeError(f"{cls.__name__}: table model without __tablename__")
            SQLModel.tables.append(cls)
