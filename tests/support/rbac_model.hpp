#pragma once

#include <string_view>

namespace korvantis::testing {

/// The role-based access model of config/casbin/model.conf, without its comments:
/// users and roles hold roles through "g" rows, "p" rows grant (sub, obj, act).
inline constexpr std::string_view kRbacModel = R"([request_definition]
r = sub, obj, act
[policy_definition]
p = sub, obj, act
[role_definition]
g = _, _
[policy_effect]
e = some(where (p.eft == allow))
[matchers]
m = g(r.sub, p.sub) && r.obj == p.obj && r.act == p.act
)";

}  // namespace korvantis::testing
