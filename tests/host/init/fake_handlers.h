#pragma once
#include <string>
#include <vector>

struct fake_calls {
    std::string name;        // last handler called
    std::string str;         // its text argument
    std::vector<int> ints;   // its numbers
    int count = 0;
};
extern fake_calls fake;
