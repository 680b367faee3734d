#pragma once

namespace korvantis::regex {

class Regex;

}  // namespace korvantis::regex
