// Names of parameterised test cases taken from a table row's "what" text:
// every character that a test name cannot hold becomes "_".
#pragma once

#include <cctype>
#include <string>

struct CaseNameFromWhat {
    template <class ParamInfo>
    std::string operator()(const ParamInfo& info) const {
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    }
};
