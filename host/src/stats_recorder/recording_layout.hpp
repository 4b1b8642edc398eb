// The one description of each record of a statistics recording: its name,
// its text and its members in the order the recording writes them. The
// recording's writer and reader and the management API's schemas are all
// driven from these tables.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "stats_recorder/recording.hpp"

namespace strevalix_host::stats_recorder {

// A member of `Record` by the type it holds: text, unsigned integers,
// floats, a nested record or a list of nested records.
template <class Record>
using MemberOf =
    std::variant<std::string Record::*, std::uint32_t Record::*, std::uint64_t Record::*,
                 float Record::*, CaptureMeta Record::*, std::vector<StageTiming> Record::*,
                 std::vector<StatsSample> Record::*>;

template <class Record>
struct RecordField {
    std::string_view name;
    MemberOf<Record> member;
    std::string_view description = {};
};

template <class Record>
struct RecordLayout {
    std::string_view name;  // the record's name in texts and schemas
    std::string_view description;
    std::span<const RecordField<Record>> fields;
};

// The layouts of Capture, CaptureMeta, StatsSample and StageTiming.
template <class Record>
const RecordLayout<Record>& record_layout();
template <>
const RecordLayout<Capture>& record_layout<Capture>();
template <>
const RecordLayout<CaptureMeta>& record_layout<CaptureMeta>();
template <>
const RecordLayout<StatsSample>& record_layout<StatsSample>();
template <>
const RecordLayout<StageTiming>& record_layout<StageTiming>();

template <class T>
inline constexpr bool is_record_list = false;
template <class T>
inline constexpr bool is_record_list<std::vector<T>> = true;

}  // namespace strevalix_host::stats_recorder
