// lib.disk: what is read out of a text file: the capture of a pattern,
// the variables of an environment file.
#include <optional>
#include <string>
#include <string_view>

#include "lib/disk.h"
#include "lib/errors.h"
#include "lib/regex.h"
#include "lib/utf8.h"

namespace lib::disk {

Result<std::optional<std::string>> grep_file(const std::string& filename, const std::string& pattern) {
    auto text = read_file(filename);
    if (!text) return fail(text.error());
    const Regex re = Regex::compile(pattern);
    auto m = re.search(*text);
    if (!m) return std::optional<std::string>(std::string());
    if (m->groups() < 1) throw IndexError("no such group");
    if (!m->matched(1)) return std::optional<std::string>();
    return std::optional<std::string>(std::string(m->group(1)));
}

Result<EnvMap> read_env(const std::string& filename, const ReadEnvOptions& opts) {
    auto stream = open_for_read(filename, false, opts.allowed_roots, opts.nofollow);
    if (!stream) return fail(stream.error());
    auto text = stream->read();
    if (!text) return fail(text.error());
    if (opts.delimiter.empty()) return fail("Unknown error opening or reading " + filename + ": empty separator");
    EnvMap env;
    std::string_view rest(*text);
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string line = utf8::strip(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.empty() || line[0] == '#') continue;
        if (line.starts_with("export ")) line.erase(0, 7);
        std::size_t at = line.find(opts.delimiter);
        if (at == std::string::npos) continue;
        std::string name = utf8::strip(std::string_view(line).substr(0, at));
        std::string value = utf8::strip(std::string_view(line).substr(at + opts.delimiter.size()));
        std::size_t b = value.find_first_not_of("'\"");
        value = b == std::string::npos ? std::string() : value.substr(b, value.find_last_not_of("'\"") - b + 1);
        env.insert_or_assign(name, std::move(value));
    }
    return env;
}

}  // namespace lib::disk
