// Precompiled for the Windows build: the header-only libraries that most sources include. With
// fmt in header-only mode and no prebuilt copies of them for MinGW, parsing these dominates the
// cross-build's compile time.
#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
