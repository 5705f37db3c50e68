// Placeholder until this part is implemented.
#include "stats/forest_stats.h"

#include <stdexcept>

namespace quobe {

ForestStats::ForestStats() : init_time_us(0) {}
void ForestStats::load_tpl(const std::string &) { throw std::logic_error("not implemented"); }

}  // namespace quobe
