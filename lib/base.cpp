#include "lib/base.h"

#include <exception>

#include "lib/platform/console.h"
#include "lib/regex.h"
#include "lib/txt.h"
#include "lib/unicode.h"
#include "lib/utf8.h"

namespace lib::base {

namespace {

OutputSink& output_sink() {
    static OutputSink sink;
    return sink;
}

OutputSink& error_sink() {
    static OutputSink sink;
    return sink;
}

const Regex& tag_start() {
    static const Regex re = Regex::compile(R"re(<(?=\w+(?:\s\w+=[^>]*)?>))re");
    return re;
}

std::string replace_all(std::string_view text, char from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == from)
            out.append(to);
        else
            out.push_back(c);
    }
    return out;
}

std::string angles_to_quotes(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '<' || c == '>') c = '\'';
    return out;
}

}  // namespace

void init() {
    // Standard output is written as UTF-8 with bare line feeds by the console
    // seam; a lone surrogate becomes "?" in write_output.
}

void set_output_sink(OutputSink sink) { output_sink() = std::move(sink); }

void write_output(std::string_view text) {
    std::string out = utf8::to_output(text);
    if (output_sink()) {
        output_sink()(out);
        return;
    }
    platform::write_stdout(out);
}

void set_error_sink(OutputSink sink) { error_sink() = std::move(sink); }

void write_error(std::string_view text) {
    std::string out = utf8::to_output(text);
    if (error_sink()) {
        error_sink()(out);
        return;
    }
    platform::write_stderr(out);
}

namespace detail {

std::string escape_tag_start(std::string_view text) {
    if (text.find('<') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    for (const RegexMatch& m : tag_start().find_all(text)) {
        out.append(text.substr(last, m.start() - last));
        out.append("&lt;");
        last = m.end();
    }
    out.append(text.substr(last));
    return out;
}

}  // namespace detail

void oao(std::string_view msg, const OaoOptions& opts) {
    std::string text = utf8::unify_line_ends(msg);
    text = utf8::strip(text);
    text = txt::sanitize_sensitive_data(text);
    text = detail::escape_tag_start(text);
    text = replace_all(text, '|', "!");
    if (opts.always_ok && !text.empty()) {
        std::size_t nl = text.find('\n');
        if (nl == std::string::npos)
            text += " (always ok)";
        else
            text.insert(nl, " (always ok)");
    }
    if (!opts.perfdata.empty() && !opts.no_perfdata) text += "|" + utf8::strip(opts.perfdata);
    text += "\n";
    write_output(text);
    throw RunEnd{opts.always_ok ? STATE_OK : opts.state};
}

void coe_fail(const std::string& message, int state) {
    write_output(txt::sanitize_sensitive_data(message) + "\n");
    throw RunEnd{state};
}

void cu(std::optional<std::string_view> msg, bool traceback) {
    std::string trace;
    if (traceback) trace = current_error_trace();
    std::string out;
    if (msg) {
        std::string text = utf8::unify_line_ends(*msg);
        text = txt::sanitize_sensitive_data(text);
        text = utf8::strip(text);
        out += angles_to_quotes(text);
        if (!trace.empty()) out += " (Traceback for debugging purposes attached)";
        out += "\n\n";
    }
    if (!trace.empty()) {
        // The trace is masked like the message: an error text may carry a secret.
        out += angles_to_quotes(txt::sanitize_sensitive_data(trace)) + "\n";
    }
    write_output(out);
    throw RunEnd{STATE_UNKNOWN};
}

void verbose(bool enabled, const Value& msg) {
    if (!enabled) return;
    write_output(text_form(txt::sanitize_sensitive_data(msg)) + "\n");
}

std::string state2str(const Value& state, const State2StrOptions& opts) {
    std::int64_t s = to_int(state);
    if (s == STATE_OK && opts.empty_ok) return {};
    static const char* const names[] = {"[OK]", "[WARNING]", "[CRITICAL]", "[UNKNOWN]"};
    std::string word = (s >= 0 && s <= 3) ? names[s] : std::to_string(s);
    return opts.prefix + word + opts.suffix;
}

std::optional<int> str2state(const Value& string, bool ignore_error) {
    std::string key = utf8::substr(unicode::lower(text_form(string)), 0, 4);
    if (key == "ok") return STATE_OK;
    if (key == "warn") return STATE_WARN;
    if (key == "crit") return STATE_CRIT;
    if (key == "unkn") return STATE_UNKNOWN;
    if (ignore_error) return STATE_UNKNOWN;
    return std::nullopt;
}

int get_worst(const std::vector<Value>& states) {
    bool crit = false, warn = false, unknown = false;
    for (const Value& v : states) {
        std::int64_t s = to_int(v);
        crit |= s == STATE_CRIT;
        warn |= s == STATE_WARN;
        unknown |= s == STATE_UNKNOWN;
    }
    if (crit) return STATE_CRIT;
    if (warn) return STATE_WARN;
    if (unknown) return STATE_UNKNOWN;
    return STATE_OK;
}

std::string get_perfdata(const Value& label, const Value& value, const PerfdataOptions& opts) {
    if (value.is_none()) return {};
    std::string clean;
    for (char c : text_form(label)) {
        if (c == '\'') continue;
        clean.push_back(c == '=' ? '_' : c);
    }
    std::string out = "'" + clean + "'=" + text_form(value);
    if (opts.uom.is_text() ? !opts.uom.as_text().empty() : !opts.uom.is_none()) out += text_form(opts.uom);
    out += ";";
    for (const Value* v : {&opts.warn, &opts.crit, &opts.min}) {
        if (!v->is_none()) out += text_form(*v);
        out += ";";
    }
    if (!opts.max.is_none()) out += text_form(opts.max);
    while (!out.empty() && out.back() == ';') out.pop_back();
    return out + " ";
}

int run_main(const std::function<void()>& main_fn) {
    try {
        try {
            main_fn();
            return STATE_OK;
        } catch (const RunEnd& e) {
            return e.state;
        } catch (...) {
            cu();
        }
    } catch (const RunEnd& e) {
        return e.state;
    }
}

int program_entry(int argc, char** argv, std::initializer_list<void (*)()> inits,
                  int (*run)(std::vector<std::string>)) {
    std::vector<std::string> args;
    try {
        platform::setup_standard_streams();
        args = platform::command_line(argc, argv);
        for (auto init_fn : inits) init_fn();
    } catch (const std::exception&) {
        write_error(current_error_trace());
        return 1;
    }
    return run(std::move(args));
}

}  // namespace lib::base
