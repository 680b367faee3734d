#pragma once

namespace korvantis::crypto {

class JwtError;
struct JwtDecodeOptions;

}  // namespace korvantis::crypto
