# The base every module builds on: errors, the environment snapshot (CFG),
# text, number and switch parsing, child processes, strict JSON, the
# configuration directory and atomic file writes, small concurrency helpers.
strevalix_add_module(base
    SOURCES error.hpp version.hpp config.hpp config.cpp
            util/channel.hpp util/async_queue.hpp
            util/child_process.hpp util/child_process.cpp
            util/named_thread.hpp util/named_thread.cpp
            util/runtime.hpp util/runtime.cpp
            util/atomic_file.hpp util/atomic_file.cpp
            util/base64.hpp util/base64.cpp
            util/config_files.hpp util/config_files.cpp
            util/file_read.hpp util/file_read.cpp
            util/decision_notifier.hpp
            util/env_var.hpp util/env_var.cpp
            util/guarded.hpp
            util/keep_aside.hpp util/keep_aside.cpp
            util/parse_unsigned.hpp
            util/percentile.hpp util/percentile.cpp
            util/plane_join.hpp util/plane_join.cpp
            util/read_utf8_file.hpp util/read_utf8_file.cpp
            util/session_store.hpp util/session_store.cpp
            util/spsc_queue.hpp
            util/stop_signals.hpp util/stop_signals.cpp
            util/stop_switch.hpp
            util/switch_word.hpp util/switch_word.cpp
            util/text.hpp util/text.cpp
            util/log_throttle.hpp util/log_budget.hpp util/log_budget.cpp
            util/peer_log.hpp util/peer_log.cpp
            util/peer_key.hpp util/peer_key.cpp util/fair_share.hpp
            util/thread_priority.hpp util/thread_priority.cpp
            util/thread_wake.hpp util/thread_wake.cpp
            util/unique_fd.hpp util/free_with.hpp
            util/errno_code.hpp util/overloaded.hpp
            util/unix_connect.hpp util/unix_connect.cpp
            json_util/strict_json.hpp json_util/strict_json.cpp
    PUBLIC_LIBS strevalix_core Threads::Threads nlohmann_json::nlohmann_json Boost::headers)
