#include "cli/km_table.h"

#include "cli/csv_text.h"

namespace sptrend {

void write_km_table(std::ostream& out, std::span<const KaplanMeierCurve> curves, std::span<const std::string> labels) {
    out << km_table_header << '\n';
    for (const KaplanMeierCurve& curve : curves) {
        const std::string label = csv_field(labels[static_cast<size_t>(curve.group - 1)]);
        for (const KaplanMeierRow& row : curve.rows) {
            out << label << ',' << shortest_number(row.time) << ',' << row.n_risk << ',' << row.n_event << ','
                << row.n_censor << ',' << shortest_number(row.survival) << ',' << shortest_number(row.std_err) << ','
                << shortest_number(row.lower) << ',' << shortest_number(row.upper) << '\n';
        }
    }
}

}  // namespace sptrend
