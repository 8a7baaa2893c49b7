// The names of a parameterised table's rows. Every row type has a `name`
// member: RowName makes it the case's name in INSTANTIATE_TEST_SUITE_P, and
// PRINT_ROW_BY_NAME(Row) has GoogleTest print a row by it where a case fails
// (instead of the row's bytes).
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

struct RowName {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return std::string(info.param.name);
    }
};

// GoogleTest looks for PrintTo beside the row type (argument-dependent lookup),
// so this goes right after the row's declaration, in its namespace.
#define PRINT_ROW_BY_NAME(Row)                                                                     \
    [[maybe_unused]] inline void PrintTo(const Row& row, std::ostream* out) {                      \
        *out << row.name;                                                                          \
    }
