// Precompiled for the libraries and test programs that include them most: parsing these headers
// again in every batch of files was a large share of a cold build (the Windows build also has fmt
// in header-only mode and no prebuilt copies).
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
