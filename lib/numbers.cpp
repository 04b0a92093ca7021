/*
 * Keeps a set of int32 numbers as a tDynArray of inclusive tRange values, sorted and disjoint,
 * with every gap holding at least one missing number, so lookups and edits find their place by
 * binary search. Add and remove merge, trim or split ranges in place. Merge, difference and copy
 * combine whole sets. Text input takes "n" or "low-high", and NumbersWrite emits the same forms.
 * The iterator walks single numbers and can delete the one it last returned. The collapse
 * functions coarsen a set by filling small gaps, either up to a distance or until few ranges
 * remain.
 */
#include "lib/numbers.h"

#include "lib/dynarray.h"
#include "lib/log.h"
#include "lib/panic.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Set by NumbersFailAllocations and kept per thread. While it is positive, each allocation that is
// really needed fails and lowers it by one.
thread_local int failAllocations = 0;  // the test seam's countdown

// False when the test seam makes this allocation fail.
bool AllocationAllowed() {
    if (failAllocations <= 0) return true;
    failAllocations--;
    return false;
}

// The ranges of a set.
tRange *Ranges(tNumbers *numbers) { return static_cast<tRange *>(numbers->buf); }
const tRange *Ranges(const tNumbers *numbers) { return static_cast<const tRange *>(numbers->buf); }

// Makes room for extra more ranges beyond used. False when the allocation
// fails; the old buffer is then untouched.
bool Reserve(tNumbers *numbers, int32_t extra) {
    // Reusing spare capacity never consults the test seam, so only real growth counts down
    // failAllocations.
    if ((int64_t)numbers->used + extra <= numbers->size) return true;
    return AllocationAllowed() && DynArrayGrow(numbers, extra) == 0;
}

// Index of the first range whose high is at least value (used when none).
int32_t FirstHighAtLeast(const tNumbers *numbers, int64_t value) {
    const tRange *begin = Ranges(numbers), *end = Ranges(numbers) + numbers->used;
    // The binary search relies on the ranges being sorted by high. Taking value as 64 bits lets
    // callers pass low - 1 or number + 1 at the int32 limits without overflow.
    return (int32_t)(std::partition_point(begin, end, [value](const tRange &r) { return r.high < value; }) - begin);
}

// Index of the first range from start on whose low is above value.
int32_t FirstLowAbove(const tNumbers *numbers, int32_t start, int64_t value) {
    const tRange *begin = Ranges(numbers), *end = Ranges(numbers) + numbers->used;
    return (int32_t)(std::partition_point(begin + start, end, [value](const tRange &r) { return r.low <= value; }) - begin);
}

// Removes the ranges first..last-1.
void Erase(tNumbers *numbers, int32_t first, int32_t last) {
    if (last <= first) return;
    memmove(Ranges(numbers) + first, Ranges(numbers) + last, (size_t)(numbers->used - last) * sizeof(tRange));
    numbers->used -= last - first;
}

// Inserts a range at index; room must have been reserved.
void InsertAt(tNumbers *numbers, int32_t index, tRange range) {
    memmove(Ranges(numbers) + index + 1, Ranges(numbers) + index, (size_t)(numbers->used - index) * sizeof(tRange));
    Ranges(numbers)[index] = range;
    numbers->used++;
}

// Merges neighbours whose gap is at most distance (64 bits: no overflow).
int Collapse(tNumbers *numbers, int64_t distance) {
    // Separate ranges always have gaps of at least 2, so a distance below 2 can merge nothing.
    if (numbers->used < 2 || distance < 2) return 0;
    tRange *r = Ranges(numbers);
    int merges = 0;
    int32_t w = 0;
    for (int32_t i = 1; i < numbers->used; i++) {
        // Merging fills the missing numbers between ranges, so the set grows. For {1-3, 6-7,
        // 20-20} with distance 3, 6 <= 3+3 gives 1-7, 20 > 7+3 stays apart, and the function
        // returns 1. w is the in-place write index.
        if ((int64_t)r[i].low <= (int64_t)r[w].high + distance) {
            if (r[i].high > r[w].high) r[w].high = r[i].high;
            merges++;
        } else {
            r[++w] = r[i];
        }
    }
    numbers->used = w + 1;
    return merges;
}

// Reads decimal digits at *p (saturating above 2^31); 0 when there are none.
int64_t ReadDigits(std::string_view text, size_t *p) {
    int64_t value = 0;
    while (*p < text.size() && text[*p] >= '0' && text[*p] <= '9') {
        // Stops accumulating once past INT32_MAX (the value then stays at most about 2.1e10), so
        // the caller can reject it without int64 overflow.
        if (value <= INT32_MAX) value = value * 10 + (text[*p] - '0');
        (*p)++;
    }
    return value;
}

}  // namespace

// Arms the test seam: the next count allocations on this thread fail.
void NumbersFailAllocations(int count) { failAllocations = count; }

void NumbersInit(tNumbers *numbers) { DynArrayInit(numbers, sizeof(tRange), 20, 0); }

void NumbersFree(tNumbers *numbers) { DynArrayFree(numbers); }

int NumbersAdd(tNumbers *numbers, int32_t low, int32_t high) {
    if (high < low) return 0;
    tRange *r = Ranges(numbers);
    int32_t n = numbers->used;
    // The common case of appending past the end takes no search. The 64-bit sum keeps INT32_MAX +
    // 1 from overflowing.
    if (n == 0 || (int64_t)low > (int64_t)r[n - 1].high + 1) {
        if (!Reserve(numbers, 1)) return E_OUT_OF_MEMORY;
        Ranges(numbers)[numbers->used++] = tRange{low, high};
        return 0;
    }
    // A range starting right after the last one only extends it. high is at least low here, so it
    // is larger than the old high.
    if ((int64_t)low == (int64_t)r[n - 1].high + 1) {
        r[n - 1].high = high;
        return 0;
    }
    // Some range ends at low - 1 or later: the last one does.
    int32_t i = FirstHighAtLeast(numbers, (int64_t)low - 1);
    // Returns 1 when every number is already present and nothing changes. Callers such as
    // NumbersMerge only treat negative results as failures.
    if (r[i].low <= low && r[i].high >= high) return 1;
    // Range i ends at low - 1 or later, and this case has it starting after high + 1, so the new
    // range fits into the gap before it without touching it.
    if ((int64_t)high + 1 < r[i].low) {
        if (!Reserve(numbers, 1)) return E_OUT_OF_MEMORY;
        InsertAt(numbers, i, tRange{low, high});
        return 0;
    }
    // low..high touches ranges i..j-1: they become one.
    int32_t j = FirstLowAbove(numbers, i, (int64_t)high + 1);
    // Range i either overlaps low..high or ends at low - 1. j is always above i, because r[i].low
    // <= high + 1 here.
    r[i].low = std::min(r[i].low, low);
    r[i].high = std::max(r[j - 1].high, high);
    Erase(numbers, i + 1, j);
    return 0;
}

tDiag NumbersRemove(tNumbers *numbers, int32_t low, int32_t high) {
    if (high < low) return E_OK;
    int32_t i = FirstHighAtLeast(numbers, low);
    // Nothing to remove when no range reaches low, or when the first one that does starts after
    // high.
    if (i == numbers->used || Ranges(numbers)[i].low > high) return E_OK;
    tRange *r = Ranges(numbers);
    // This case cuts a hole strictly inside one range and needs one extra slot. Reserve may move
    // the buffer, so r is fetched again.
    if (r[i].low < low && r[i].high > high) {
        if (!Reserve(numbers, 1)) return E_OUT_OF_MEMORY;
        r = Ranges(numbers);
        InsertAt(numbers, i + 1, tRange{high + 1, r[i].high});
        r[i].high = low - 1;
        return E_OK;
    }
    int32_t first = i;
    // A range overlapping from the left keeps low..low-1. It cannot also reach past high, because
    // that case was handled above.
    if (r[i].low < low) {
        r[i].high = low - 1;
        first = i + 1;
    }
    int32_t last = FirstLowAbove(numbers, first, high);
    // The last range touched may stick out past high. It keeps high+1.. and is then excluded from
    // the erase.
    if (last > first && r[last - 1].high > high) {
        r[last - 1].low = high + 1;
        last--;
    }
    Erase(numbers, first, last);
    return E_OK;
}

int NumbersRemoveUpTo(tNumbers *numbers, int32_t number) {
    // Erases every range ending at or below number, then trims a range that straddles it. For
    // {1-5, 8-10} and number 9, 1-5 goes and 8-10 becomes 10-10.
    int32_t i = FirstHighAtLeast(numbers, (int64_t)number + 1);
    Erase(numbers, 0, i);
    if (numbers->used > 0 && Ranges(numbers)[0].low <= number) Ranges(numbers)[0].low = number + 1;
    return 0;
}

bool NumbersContains(const tNumbers *numbers, int32_t number) {
    int32_t i = FirstHighAtLeast(numbers, number);
    return i < numbers->used && Ranges(numbers)[i].low <= number;
}

int64_t NumbersCount(const tNumbers *numbers) {
    int64_t count = 0;
    // RangeCount results are summed in 64 bits, since a set can span more numbers than an int32
    // holds.
    for (int32_t i = 0; i < numbers->used; i++) count += RangeCount(&Ranges(numbers)[i]);
    return count;
}

tDiag NumbersMerge(tNumbers *target, tNumbers *source) {
    if (target == source) return E_OK;
    for (int32_t i = 0; i < source->used; i++) {
        int rc = NumbersAdd(target, Ranges(source)[i].low, Ranges(source)[i].high);
        // On failure target keeps the ranges already added and source is left whole. Only full
        // success empties source, keeping its buffer.
        if (rc < 0) return rc;
    }
    source->used = 0;
    return E_OK;
}

tDiag NumbersDifference(const tNumbers *a, const tNumbers *b, tNumbers *out) {
    // The result is added to out with NumbersAdd, so it merges with whatever out already holds. j
    // only moves forward, since a's ranges are sorted.
    int32_t j = 0;
    int32_t nb = NumbersRanges(b);
    for (int32_t i = 0; i < NumbersRanges(a); i++) {
        tRange r = *NumbersRange(a, i);
        int64_t low = r.low;
        while (j < nb && NumbersRange(b, j)->high < low) j++;
        // Each range of b from j on that starts within r cuts a hole in it.
        for (int32_t k = j; low <= r.high; k++) {
            // No later hole reaches into r, so the rest of r from low is kept.
            if (k >= nb || NumbersRange(b, k)->low > r.high) {
                if (NumbersAdd(out, (int32_t)low, r.high) < 0) return E_OUT_OF_MEMORY;
                break;
            }
            const tRange *hole = NumbersRange(b, k);
            if (hole->low > low && NumbersAdd(out, (int32_t)low, hole->low - 1) < 0) return E_OUT_OF_MEMORY;
            // Continues after the hole, in 64 bits so INT32_MAX + 1 ends the loop. For a = {1-10},
            // b = {3-4, 7-12}, out gets 1-2 and 5-6, then low = 13 stops it.
            low = (int64_t)hole->high + 1;
        }
    }
    return E_OK;
}

tDiag NumbersCopy(tNumbers *target, const tNumbers *source) {
    if (target == source) return E_OK;
    const tNumbers *nb = source;
    // With no capacity copy stays null, which matches an empty source only if its buffer is null.
    if (nb->size == 0) MG_ASSERT(!nb->buf);
    void *copy = nullptr;
    if (source->size > 0) {
        if (!AllocationAllowed()) return E_OUT_OF_MEMORY;
        // Copies the whole capacity and every field of source, but only the used elements. On
        // failure target is not touched.
        copy = malloc((size_t)source->size * (size_t)source->elemSize);
        if (!copy) return E_OUT_OF_MEMORY;
        memcpy(copy, source->buf, (size_t)source->used * (size_t)source->elemSize);
    }
    DynArrayFree(target);
    *target = *source;
    target->buf = copy;
    return E_OK;
}

int NumbersAddText(tNumbers *numbers, std::string_view text, tLog *log) {
    size_t p = 0;
    while (p < text.size() && (text[p] == ' ' || (text[p] >= '\t' && text[p] <= '\r'))) p++;
    int64_t low = ReadDigits(text, &p);
    int64_t high = low;
    // A missing first number reads as 0. Text after the last digit is ignored. "5-3" reaches
    // NumbersAdd, which adds nothing and returns 0.
    if (p < text.size() && text[p] == '-') {
        p++;
        if (p == text.size() || text[p] < '0' || text[p] > '9') return E_BAD_INTERVAL;
        high = ReadDigits(text, &p);
    }
    if (low > INT32_MAX || high > INT32_MAX) return E_BAD_INTERVAL;
    // Only with a log present are spans over a million numbers refused, and the call still returns
    // 0.
    if (log && high - low >= 1000001) {
        LogMessage(log, "Interval %ld-%ld too large. Ignoring it.\n", (long)low, (long)high);
        return 0;
    }
    return NumbersAdd(numbers, (int32_t)low, (int32_t)high);
}

tDiag NumbersWrite(FILE *file, const tNumbers *numbers) {
    for (int32_t i = 0; i < numbers->used; i++) {
        const tRange *r = &Ranges(numbers)[i];
        // Uses the same "n" and "low-high" forms that NumbersAddText reads, one per line.
        int n = r->low == r->high ? fprintf(file, "%ld\n", (long)r->low)
                                  : fprintf(file, "%ld-%ld\n", (long)r->low, (long)r->high);
        if (n < 0) return E_DISK_WRITE;
    }
    // Catches buffered write errors that individual fprintf calls did not report.
    return ferror(file) ? E_DISK_WRITE : E_OK;
}

void NumbersIterInit(tNumbersIterator *iterator, tNumbers *numbers) {
    iterator->numbers = numbers;
    iterator->range = 0;
    iterator->index = 0;
}

int NumbersIterNext(tNumbersIterator *iterator, int32_t *number) {
    const tNumbers *numbers = iterator->numbers;
    while (iterator->range < numbers->used) {
        const tRange *r = &Ranges(numbers)[iterator->range];
        // index counts the numbers already returned from the current range, so the number last
        // returned is low + index - 1.
        if (iterator->index < RangeCount(r)) {
            *number = r->low + iterator->index++;
            return 1;
        }
        iterator->range++;
        iterator->index = 0;
    }
    return 0;
}

tDiag NumbersIterRemoveCurrent(tNumbersIterator *iterator) {
    tNumbersIterator *ni = iterator;
    MG_ASSERT(ni->range || ni->index);
    tNumbers *numbers = ni->numbers;
    // Requires a preceding NumbersIterNext that returned 1, so that index is at least 1.
    MG_ASSERT(ni->index > 0 && ni->range < numbers->used);
    tRange *r = &Ranges(numbers)[ni->range];
    int32_t current = r->low + (ni->index - 1);
    if (current == r->low) {
        if (r->low == r->high) {
            Erase(numbers, ni->range, ni->range + 1);
        } else {
            r->low++;
        }
        // The range now starts after current, or the next range has moved into its slot, so offset
        // 0 is the next number to return.
        ni->index = 0;
    } else if (current == r->high) {
        // index now equals the shortened count, so the next call moves on to the following range.
        r->high--;
    } else {
        if (!Reserve(numbers, 1)) return E_OUT_OF_MEMORY;
        r = &Ranges(numbers)[ni->range];
        // Splits the range around current and resumes at the right part. For 5-9 after returning
        // 7, this gives 5-6 and 8-9, and the next number returned is 8.
        InsertAt(numbers, ni->range + 1, tRange{current + 1, r->high});
        r->high = current - 1;
        ni->range++;
        ni->index = 0;
    }
    return E_OK;
}

int NumbersCollapse(tNumbers *numbers, int32_t distance) {
    return Collapse(numbers, distance);
}

int NumbersCollapseTo(tNumbers *numbers, int32_t maxRanges) {
    if (maxRanges < 1) maxRanges = 1;
    if (numbers->used <= maxRanges) return 0;
    // Collapsing with distance d merges exactly the neighbours whose gap
    // (next low - high) is at most d, whatever smaller distances ran before;
    // so stepping d = 2, 3, ... ends at the smallest d that leaves at most
    // maxRanges ranges. Find it by bisection over the gaps.
    const tRange *r = Ranges(numbers);
    auto rangesLeft = [&](int64_t d) {
        int64_t left = 1;
        for (int32_t i = 1; i < numbers->used; i++)
            if ((int64_t)r[i].low - r[i - 1].high > d) left++;
        return left;
    };
    // The ranges left never increase as d grows, so bisection finds the smallest d that leaves at
    // most maxRanges. 2^32 exceeds every possible gap and leaves 1 range.
    int64_t lo = 2, hi = (int64_t)INT32_MAX - INT32_MIN + 1;  // hi always suffices
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (rangesLeft(mid) <= maxRanges) hi = mid; else lo = mid + 1;
    }
    // For gaps 3, 6 and 20 with maxRanges 2, d = 6 is the smallest that leaves at most one gap
    // above d, so two merges are made.
    return Collapse(numbers, lo);
}

int NumbersCollapseWith(tNumbers *numbers, int32_t serverDistance, int32_t serverMaxRanges,
                        int32_t defaultDistance, int32_t defaultMaxRanges) {
    int total = 0;
    // A positive server value overrides the default. Gaps are collapsed by distance first, then
    // down to the range limit, and the merges of both steps are summed.
    int32_t distance = serverDistance > 0 ? serverDistance : defaultDistance;
    if (distance >= 2) total += NumbersCollapse(numbers, distance);
    int32_t maxRanges = serverMaxRanges > 0 ? serverMaxRanges : defaultMaxRanges;
    if (maxRanges > 0) total += NumbersCollapseTo(numbers, maxRanges);
    return total;
}
