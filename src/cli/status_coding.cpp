#include "cli/status_coding.h"

namespace sptrend::cli {

std::string status_coding_name(StatusCoding coding, const std::optional<std::string>& event) {
    switch (coding) {
        case StatusCoding::zero_one:
            return "0/1 (1 = event)";
        case StatusCoding::one_two:
            return "1/2 (2 = event)";
        case StatusCoding::logical:
            return "TRUE/FALSE (TRUE = event)";
        case StatusCoding::event_value:
            return quoted(event.value_or("")) + " = event, other values censored";
    }
    return "";
}

}  // namespace sptrend::cli
