#pragma once

// Constraint checks the readers share (checks.cpp). Not API.

#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <korvantis/model/model.hpp>
#include <korvantis/regex/fwd.hpp>

namespace korvantis::model::detail {

/// An error context with one entry.
json::object ctx1(std::string_view key, json::value v);

/// Bounds, allowed values and literals of `f` on `v`; reports the first that
/// fails.
bool check_value(const FieldInfo& f, const Value& v, const json::value& in, Issues& is, const PathNode* at);

/// Length (not for list items, whose field lengths bound the list), pattern,
/// e-mail and URL constraints of a text field; reports the first that fails.
bool check_text(const FieldInfo& f, std::string_view s, bool in_list, const json::value& in, Issues& is,
                const PathNode* at);

/// Whether `s` is an e-mail address; if not, `reason` says why.
bool email_ok(std::string_view s, std::string& reason);

/// Whether `s` is an absolute URL with a host; if not, `error` says why.
bool url_ok(std::string_view s, std::string& error);

/// The compiled form of a pattern constraint. Throws ValueError naming the
/// pattern, the offset and the compiler's complaint.
std::shared_ptr<const regex::Regex> compile_pattern(const std::string& source);

}  // namespace korvantis::model::detail
