#pragma once

namespace korvantis {
class ValueError;
class TypeError;
class KeyError;
class WorkerPool;
class WorkQueue;
}  // namespace korvantis
