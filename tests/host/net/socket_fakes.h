#pragma once
#include <string>
#include <vector>

namespace netfake {
extern std::vector<std::string> module_requests;
extern void (*on_request)(const char* name);
extern int inodes_live;
extern std::vector<int> signals_sent;
}  // namespace netfake
