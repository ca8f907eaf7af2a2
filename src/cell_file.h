// Entries filed by the cell of a grid: a counting pass and a fill pass lay
// them out cell by cell, and entries filed after that are linked in front of
// their cell's list. The segment index, the filed slots of the change log's
// grid and the owner cells of attachment share this layout; each decides
// what an entry is and when its stale entries cost more than filing
// everything again.
#ifndef LINEREPAIR_CELL_FILE_H
#define LINEREPAIR_CELL_FILE_H

#include <cstdint>
#include <vector>

#include "grid.h"

namespace linerepair {

template <typename Entry>
class CellFile {
public:
    // Building: begin_count(), count() once per entry with its cell,
    // begin_fill(), fill() once per entry with the same cells, end_fill().
    void begin_count(std::size_t cell_count) { start_.assign(cell_count + 1, 0); }
    void count(std::size_t c) { ++start_[c + 1]; }
    // Returns how many entries were counted. Each cell's own count must fit
    // 32 bits; a total that would not leave the 32-bit positions no_item
    // free allocates nothing, and the caller must then not fill.
    std::uint64_t begin_fill() {
        std::uint64_t total = 0;
        for (std::uint32_t &start : start_) {
            total += start;
            start = static_cast<std::uint32_t>(total);
        }
        if (total >= no_item) {
            return total;
        }
        items_.resize(start_.back());
        // head_ serves as the fill cursor, then as the empty extra lists.
        head_.assign(start_.begin(), start_.end() - 1);
        return total;
    }
    // Returns the entry's position (see at()).
    std::uint32_t fill(std::size_t c, const Entry &e) {
        const std::uint32_t at = head_[c]++;
        items_[at] = e;
        return at;
    }
    void end_fill() {
        head_.assign(start_.size() - 1, no_item);
        extras_.clear();
    }

    // Files e in cell c after the build; returns its position.
    std::uint32_t add(std::size_t c, const Entry &e) {
        extras_.push_back({e, head_[c]});
        head_[c] = static_cast<std::uint32_t>(extras_.size() - 1);
        return static_cast<std::uint32_t>(items_.size() + extras_.size() - 1);
    }

    // Positions run over the built entries, then over the extras.
    Entry &at(std::uint32_t position) {
        return position < items_.size() ? items_[position] : extras_[position - items_.size()].entry;
    }

    // The built entries of cell c, in the order they were filled.
    const Entry *built_begin(std::size_t c) const { return items_.data() + start_[c]; }
    const Entry *built_end(std::size_t c) const { return items_.data() + start_[c + 1]; }
    // Calls visit(entry) for every entry filed in cell c after the build,
    // the latest first.
    template <typename Visit>
    void for_each_extra(std::size_t c, Visit &&visit) const {
        for (std::uint32_t e = head_[c]; e != no_item; e = extras_[e].next) {
            visit(extras_[e].entry);
        }
    }
    // Calls visit(entry) for every entry of cell c, the built ones first.
    template <typename Visit>
    void for_each(std::size_t c, Visit &&visit) const {
        for (const Entry *e = built_begin(c), *end = built_end(c); e != end; ++e) {
            visit(*e);
        }
        for_each_extra(c, visit);
    }

    std::size_t built() const { return items_.size(); }
    std::size_t extras() const { return extras_.size(); }
    // Frees everything; the next build starts from nothing.
    void release() {
        std::vector<std::uint32_t>().swap(start_);
        std::vector<Entry>().swap(items_);
        std::vector<std::uint32_t>().swap(head_);
        std::vector<Extra>().swap(extras_);
    }

private:
    struct Extra {
        Entry entry;
        std::uint32_t next;
    };

    std::vector<std::uint32_t> start_;  // per cell, into items_
    std::vector<Entry> items_;          // by cell
    std::vector<std::uint32_t> head_;   // per cell, the latest extra or no_item
    std::vector<Extra> extras_;
};

}  // namespace linerepair

#endif
