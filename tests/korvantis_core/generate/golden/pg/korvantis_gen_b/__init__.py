#!/usr/bin/env python3
# -*- coding:utf-8 -*-
# Korvantis code generator, 2031

from sqlalchemy.orm import registry
from sqlmodel import SQLModel

from korvantis_core import DatabaseEngine, RunningConfig

korvantis_gen_b_registry = registry()


class RegistryModel(SQLModel, registry=korvantis_gen_b_registry):
    ...
    
    
# 用于 Controller 
def get_engine_name():
    return RunningConfig.get_engine_name("Main", "korvantis_gen_b")
    

# noinspection DuplicatedCode
setattr(korvantis_gen_b_registry, "engine_name", get_engine_name())


# 用于 Controller 
def get_schema_name():
    return RunningConfig.get_controller_schema("korvantis_gen_b")


# SQLModel 类: __table_args__ = {"schema": "用于这里"}
def get_table_schema():
    if DatabaseEngine().support_schema(name=get_engine_name()):
        return RunningConfig.get_sqlmodel_schema("korvantis_gen_b")
    return None
    
    
# SQLModel 类: foreign_key= 用于这里 -> schema_name.t_table_name.field_id"
def get_foreign_schema():
    table_schema = get_table_schema()
    return table_schema + "." if table_schema else ""          
 