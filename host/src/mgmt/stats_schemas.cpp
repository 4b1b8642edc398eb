/*
 * Builds the JSON schemas that document the statistics recorder's data. The three record types and
 * the capture go through one path: record_schema takes the record's layout, field_doc turns each
 * of its fields into a FieldDoc, and object_schema makes the object. The status schema has its
 * fields listed here by hand instead.
 */
#include "mgmt/stats_schemas.hpp"

#include <type_traits>

#include "stats_recorder/recording_layout.hpp"

namespace strevalix_host::mgmt {

namespace {

constexpr std::string_view KIND_DESCRIPTION = "`\"native\" | \"gamestream\"`.";

using stats_recorder::is_record_list;
using stats_recorder::record_layout;

template <class Record>
FieldDoc field_doc(const stats_recorder::RecordField<Record>& field) {
    FieldDoc doc{.name = field.name, .description = field.description};
    // The member pointer's value type picks the kind at compile time: a float member gives F32,
    // and a list of records gives List with the element's layout name in ref. A type that no
    // earlier branch names is taken for a nested record, so it needs a record_layout of its own.
    std::visit(
        [&]<class Value>(Value Record::*) {
            if constexpr (std::is_same_v<Value, std::string>) {
                doc.kind = FieldKind::Text;
            } else if constexpr (std::is_same_v<Value, std::uint32_t>) {
                doc.kind = FieldKind::U32;
            } else if constexpr (std::is_same_v<Value, std::uint64_t>) {
                doc.kind = FieldKind::U64;
            } else if constexpr (std::is_same_v<Value, float>) {
                doc.kind = FieldKind::F32;
            } else if constexpr (is_record_list<Value>) {
                doc.kind = FieldKind::List;
                doc.ref = record_layout<typename Value::value_type>().name;
            } else {
                doc.kind = FieldKind::Named;
                doc.ref = record_layout<Value>().name;
            }
        },
        field.member);
    return doc;
}

template <class Record>
Json record_schema() {
    const auto& layout = record_layout<Record>();
    std::vector<FieldDoc> fields;
    for (const auto& f : layout.fields) fields.push_back(field_doc(f));
    return object_schema(layout.description, fields);
}

}  // namespace

Json stats_status_schema() {
    // Nothing ties this list to the code that writes the status, so a change there has to be
    // repeated here.
    const FieldDoc fields[] = {
        {.name = "armed", .kind = FieldKind::Bool, .description = "Capture currently running."},
        {.name = "sample_count",
         .kind = FieldKind::U32,
         .description = "Samples in the in-progress capture."},
        {.name = "started_unix_ms",
         .kind = FieldKind::U64,
         .description = "Unix start time of the in-progress capture (`0` if idle)."},
        {.name = "kind", .kind = FieldKind::Text, .description = KIND_DESCRIPTION},
    };
    return object_schema("Snapshot of the in-progress capture for the management API.", fields);
}

Json capture_meta_schema() {
    return record_schema<stats_recorder::CaptureMeta>();
}

Json capture_schema() {
    return record_schema<stats_recorder::Capture>();
}

// These names have to equal the layout names that field_doc puts in ref, or the references lead
// nowhere.
void append_capture_dependencies(std::vector<NamedSchema>& out) {
    out.emplace_back("CaptureMeta", capture_meta_schema());
    out.emplace_back("StatsSample", record_schema<stats_recorder::StatsSample>());
    out.emplace_back("StageTiming", record_schema<stats_recorder::StageTiming>());
}

}  // namespace strevalix_host::mgmt
