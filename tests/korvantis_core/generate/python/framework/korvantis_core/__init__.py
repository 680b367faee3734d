# Stand-in for the framework package that generated modules import, over the
# real ORM libraries. The ORM itself (mappers, keys, relations, column types,
# reading rows) is the installed SQLModel, SQLAlchemy and pydantic; this file
# only adds what a host's framework offers, and backports to SQLModel 0.0.8
# (Debian 12) the options of current SQLModel that generated modules use:
#   backport 1, Field(sa_type=T): current SQLModel makes T the column type;
#     0.0.8 has no such option, so the type is kept on the field and the
#     column-type lookup answers it.
#   backport 2, Field(max_digits=, decimal_places=): pydantic's own field
#     options, which 0.0.8's Field does not pass on.
#   backport 3, model_config = {"populate_by_name": True} in a class body:
#     pydantic 2's class configuration, given to pydantic 1 as its Config
#     (allow_population_by_field_name) instead of becoming a field.
# Settings come from the environment: KORVANTIS_STUB_SCHEMAS=1 when the
# database has schemas, KORVANTIS_SCHEMA_MAP "a=b,c=d" for the host's schema
# mapping (RunningConfig.get_sqlmodel_schema).
import itertools
import os

import sqlmodel
import sqlmodel.main
from fastapi import APIRouter, Depends  # noqa: F401 - re-exported as the framework does
from pydantic import BaseModel
from sqlmodel import Relationship, SQLModel  # noqa: F401 - re-exported

_real_field = sqlmodel.main.Field
_real_type_of = sqlmodel.main.get_sqlachemy_type
_real_metaclass_new = sqlmodel.main.SQLModelMetaclass.__new__


def Field(*args, sa_type=None, max_digits=None, decimal_places=None, schema_extra=None, **kwargs):
    extra = dict(schema_extra or {})
    if max_digits is not None:
        extra["max_digits"] = max_digits  # backport 2
    if decimal_places is not None:
        extra["decimal_places"] = decimal_places
    field = _real_field(*args, schema_extra=extra or None, **kwargs)
    if sa_type is not None:
        field.sa_type = sa_type  # backport 1
    return field


def _type_of(field):
    sa_type = getattr(field.field_info, "sa_type", None)
    return sa_type if sa_type is not None else _real_type_of(field)


_CONFIG_NAMES = {"populate_by_name": "allow_population_by_field_name", "from_attributes": "orm_mode"}


def _metaclass_new(cls, name, bases, namespace, **kwargs):
    config = namespace.get("model_config")
    if isinstance(config, dict):  # backport 3
        namespace = dict(namespace)
        del namespace["model_config"]
        options = {_CONFIG_NAMES.get(key, key): value for key, value in config.items()}
        namespace["Config"] = type("Config", (namespace.get("Config", object),), options)
    return _real_metaclass_new(cls, name, bases, namespace, **kwargs)


sqlmodel.Field = sqlmodel.main.Field = Field
sqlmodel.main.get_sqlachemy_type = _type_of
sqlmodel.main.SQLModelMetaclass.__new__ = _metaclass_new

# Ids as large as the framework's (milliseconds since its epoch, shifted past
# worker and sequence bits): they need a 64-bit column.
_ids = itertools.count(200_000_000_000 << 22)


def get_primary_id():
    return next(_ids)


class BaseResponse(SQLModel):
    """Responses are built from rows (SQLModel's orm_mode)."""


class RunningConfig:
    @classmethod
    def get_engine_name(cls, engine_name, schema_name):
        return engine_name

    @classmethod
    def get_controller_schema(cls, schema_name):
        return schema_name

    @classmethod
    def get_sqlmodel_schema(cls, schema_name):
        pairs = (item.split("=", 1) for item in os.environ.get("KORVANTIS_SCHEMA_MAP", "").split(",") if item)
        return dict(pairs).get(schema_name, schema_name)


class DatabaseEngine:
    def support_schema(self, name):
        return os.environ.get("KORVANTIS_STUB_SCHEMAS") == "1"


class QueryRequest(BaseModel):
    page: int = 1
    size: int = 10


class ResponseUtil:
    @staticmethod
    def success(data=None):
        return {"code": 0, "data": data}


class DataService:
    @staticmethod
    async def create(session, item, *, db_model_class, response_class):
        raise NotImplementedError

    read = update = delete = query = create


async def _no_session():
    yield None


class AuthRouter(APIRouter):
    def __init__(self, *, prefix, tags, db_name, default_role, current_object):
        super().__init__(prefix=prefix, tags=tags)
        self.db_name = db_name
        self.default_role = default_role
        self.current_object = current_object

    async def get_async_session(self):
        return None

    def get(self, path, *, current_action, **kwargs):
        return super().get(path, **kwargs)

    def post(self, path, *, current_action, **kwargs):
        return super().post(path, **kwargs)
