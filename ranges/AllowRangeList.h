// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The numbered allow ranges of a component: owned rules, rule i standing for
// range number i+1. Beside the rules it keeps a stamp that every change made
// through the list renews, so that a table made from the list can tell with
// one comparison per packet that the list is still the one it was made from.
//
// Stamps come from one counter for the whole process: no two lists, and no
// two states of one list, ever carry the same stamp.
//
// A reference or iterator handed out for writing can change the list later
// without the list knowing. From the first such hand-out until the list is
// emptied or replaced (which ends every element reference), Exposed() is
// true, and a follower must compare the rules themselves.

#include "ranges/AllowRange.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class TAllowRangeList {
public:
    using value_type = std::unique_ptr<TAllowRange>;
    using TRules = std::vector<value_type>;
    using iterator = TRules::iterator;
    using const_iterator = TRules::const_iterator;

    TAllowRangeList() : FStamp(NewStamp()) {}
    TAllowRangeList(TRules Rules) : FRules(std::move(Rules)), FStamp(NewStamp()) {}
    TAllowRangeList(const TAllowRangeList&) = delete;
    TAllowRangeList& operator=(const TAllowRangeList&) = delete;

    // Replaces every rule.
    TAllowRangeList& operator=(TRules Rules)
    {
        FRules = std::move(Rules);
        Changed(true);
        return *this;
    }

    std::size_t size() const { return FRules.size(); }
    bool empty() const { return FRules.empty(); }
    const value_type& operator[](std::size_t Index) const { return FRules[Index]; }
    const_iterator begin() const { return FRules.begin(); }
    const_iterator end() const { return FRules.end(); }
    const TRules& Rules() const { return FRules; }

    // Access for writing: the list can no longer vouch for its stamp.
    value_type& operator[](std::size_t Index)
    {
        Expose();
        return FRules[Index];
    }
    iterator begin()
    {
        Expose();
        return FRules.begin();
    }
    iterator end()
    {
        Expose();
        return FRules.end();
    }

    void push_back(value_type Rule)
    {
        FRules.push_back(std::move(Rule));
        Changed(false);
    }
    template <class... TArgs>
    void emplace_back(TArgs&&... Args)
    {
        FRules.emplace_back(std::forward<TArgs>(Args)...);
        Changed(false);
    }
    void pop_back()
    {
        FRules.pop_back();
        Changed(false);
    }
    void clear()
    {
        FRules.clear();
        Changed(true);
    }

    // Renewed by every change; valid as a description of the list only while
    // Exposed() is false.
    std::uint64_t Stamp() const { return FStamp; }
    bool Exposed() const { return FExposed; }

private:
    static std::uint64_t NewStamp() { return FStamps.fetch_add(1, std::memory_order_relaxed) + 1; }
    void Changed(bool ReferencesGone)
    {
        FStamp = NewStamp();
        if (ReferencesGone)
            FExposed = false;
    }
    void Expose()
    {
        FStamp = NewStamp();
        FExposed = true;
    }

    inline static std::atomic<std::uint64_t> FStamps{0};
    TRules FRules;
    std::uint64_t FStamp;
    bool FExposed = false;
};
