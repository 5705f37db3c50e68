// split: cuts a text at a separator, at most max_splits times; the rest stays in the last piece.
#include "serial/split.h"

namespace quobe {

std::vector<std::string_view> split(std::string_view text, std::string_view sep,
                                    int32_t max_splits) {
    std::vector<std::string_view> pieces;
    std::string_view rest = text;
    for (int32_t cut = 0; cut < max_splits; ++cut) {
        if (rest.empty()) {
            return pieces;
        }
        std::size_t at = sep.empty() ? std::string_view::npos : rest.find(sep);
        if (at == std::string_view::npos) {
            pieces.push_back(rest);
            rest = std::string_view();
        } else {
            pieces.push_back(rest.substr(0, at));
            rest = rest.substr(at + sep.size());
            if (rest.empty()) {
                // A separator at the very end still leaves one (empty) piece after it.
                pieces.emplace_back(text.data() + text.size(), 0);
            }
        }
    }
    if (!rest.empty()) {
        pieces.push_back(rest);
    }
    return pieces;
}

}  // namespace quobe
