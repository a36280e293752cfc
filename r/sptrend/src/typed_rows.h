// The rows of the analysis from a data frame's columns as R holds them: times and statuses as
// integers, doubles or logicals, the group as a factor's codes, a logical or numbers, the
// stratum as a factor's codes. The columns are read in place (no column is converted or
// copied first), in pieces of rows side by side on the calling oneTBB arena's threads, and
// the complete rows are written straight into the columns the sorted sample is built from.
#pragma once

#include <Rcpp.h>
#include <tbb/task_arena.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli_sample.h"
#include "numeric/large_arrays.h"

namespace sptrend::rpackage {

// How the group column numbers its groups.
enum class GroupKind {
    codes,    // a factor's codes 1..L: its levels are the groups, in their order
    logical,  // FALSE before TRUE
    numbers   // integers or doubles: the distinct values ascending
};

// The formula's columns as R holds them. Every SEXP is protected by the caller for the call.
struct TypedColumns {
    SEXP time = R_NilValue;    // integer or double
    SEXP status = R_NilValue;  // logical, integer or double: 0/1, 1/2 or FALSE/TRUE
    SEXP group = R_NilValue;
    GroupKind group_kind = GroupKind::codes;
    std::vector<std::string> level_labels;  // with codes: the levels' labels (logical: FALSE, TRUE)
    std::vector<double> level_values;       // with codes: the levels' numbers (NaN for one that is not)
    SEXP stratum = R_NilValue;              // a factor's codes, or R_NilValue without strata
    std::vector<std::string> stratum_level_labels;
    std::string group_name;  // the group column's name, for messages
};

// What the rows are written as: the sort keys that build_sorted_sample takes over (the
// unstratified analysis), or each row's event, group and stratum (a stratified analysis and
// the Kaplan-Meier table, which takes the rows in their order).
enum class RowsLayout { sort_keys, columns };

// The rows of the analysis: those with a time, a status, a group and a stratum, in their
// order, the status decoded to 0/1, the groups and strata that hold rows numbered from 1 in
// their order.
struct Rows {
    RowVector<double> time;      // -0 written as 0
    RowVector<int32_t> key;      // sort_keys: sorted_sample_key of each row
    RowVector<char> event;       // columns: 1 for an event
    RowVector<int32_t> group;    // columns: 1..G
    RowVector<int32_t> stratum;  // columns: 0..S-1; empty without strata
    std::vector<std::string> group_labels, stratum_labels;
    std::vector<double> group_values;  // the groups' numbers (NaN for a group that is not one)
    cli::DroppedRows dropped;
    size_t missing_stratum = 0;  // rows with a missing stratum (a row may count in several columns)
    size_t rows_read = 0;
    size_t kept = 0;
};

// The rows of `columns`, written as `layout` says: the passes over the rows run side by side on
// the threads of `arena`, or in order on the calling thread when it is null (the rows are the
// same either way). The calling thread alone touches R (its errors and its strings); each
// problem of the columns is an R error (Rcpp::stop) with the message the analysis gives it, in
// this order: a group value that is not finite, a status that is not a status code, a time
// that is not a finite number >= 0, no complete row.
Rows typed_rows(const TypedColumns& columns, RowsLayout layout, tbb::task_arena* arena);

}  // namespace sptrend::rpackage
