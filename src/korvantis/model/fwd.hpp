/*
 * Declares the model types ahead of their definitions so that headers can name them by pointer or
 * reference.
 */
#pragma once

namespace korvantis::model {
struct Date;
struct Time;
class DateTime;
class Decimal;
struct Bytes;
class Value;
struct FieldInfo;
struct TableInfo;
class ModelMeta;
struct ErrorDetail;
class ValidationError;
class FieldError;
template <class T>
class FieldSpec;
}  // namespace korvantis::model
