#pragma once

namespace korvantis {
class ValueError;
class TypeError;
class KeyError;
class WorkerPool;
}  // namespace korvantis
