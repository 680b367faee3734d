# Minimal stand-in for the framework package, enough to import generated
# modules. KORVANTIS_STUB_SCHEMAS=1 makes databases support schemas.
import itertools
import os

from sqlmodel import SQLModel, Field, Relationship

_ids = itertools.count(1)


def get_primary_id():
    return next(_ids)


class BaseResponse:
    def __init_subclass__(cls, populate_by_name=False, **kwargs):
        super().__init_subclass__(**kwargs)


class RunningConfig:
    @classmethod
    def get_engine_name(cls, engine_name, schema_name):
        return engine_name

    @classmethod
    def get_controller_schema(cls, schema_name):
        return schema_name

    @classmethod
    def get_sqlmodel_schema(cls, schema_name):
        return schema_name


class DatabaseEngine:
    def support_schema(self, name):
        return os.environ.get("KORVANTIS_STUB_SCHEMAS") == "1"


def Depends(dependency):
    return dependency


class QueryRequest:
    pass


class ResponseUtil:
    @staticmethod
    def success(data=None):
        return data


class DataService:
    pass


class AuthRouter:
    def __init__(self, *, prefix, tags, db_name, default_role, current_object):
        self.routes = []

    def get_async_session(self):
        return None

    def _route(self, method, path, current_action):
        def register(function):
            self.routes.append((method, path, current_action, function))
            return function
        return register

    def get(self, path, *, current_action):
        return self._route("GET", path, current_action)

    def post(self, path, *, current_action):
        return self._route("POST", path, current_action)
