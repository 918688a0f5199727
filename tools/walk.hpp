// walk.hpp -- the walk that test and extract share.  It goes through the
// directory in its order, takes the entries the selection wants, shows each
// on the progress line, hands each over with what a worker of the crew did
// for it ahead (-j), and, should the directory fail under it, says where the
// walk stopped.  What an entry's work is, and what its line says, is the
// command's.
#ifndef PYX_TOOL_WALK_HPP
#define PYX_TOOL_WALK_HPP

#include <optional>
#include <string>
#include <utility>

#include "commands.hpp"
#include "crew.hpp"
#include "progress.hpp"
#include "select.hpp"

namespace pyxtool {

// "VERDICT      NAME" or "VERDICT      NAME: why" on standard output, the
// verdict padded to 11, name and why escaped as say() escapes them, with the
// progress line held off; line is the caller's, its room reused.
void verdictLine(Progress &progress, std::string &line, const char *verdict,
                 const std::string &name, const std::string &why);

// Says on standard error each include that selected nothing; kNoMatch when
// one did not, else kAllWell.
int reportUnmatched(const std::string &path, const Selection &selection);

template <typename Ahead>
class Walk {
   public:
    using Work = typename Crew<Ahead>::Work;

    Walk(const OpenArchive &open, Selection &selection, Progress &progress)
        : open_(open), selection_(selection), progress_(progress) {}

    // Starts `workers` threads doing work ahead of the walk (none: no crew).
    void startCrew(unsigned workers, Work work) {
        if (workers != 0) {
            crew_.emplace(open_.archive, workers, std::move(work));
        }
    }

    // Calls visit(entry, name, ahead) for each entry the selection takes, in
    // directory order: name is its name as shown, ahead what a worker did
    // for that very entry (none when nobody did).  Returns false when the
    // walk broke off, which it has said on standard error.
    template <typename Visit>
    bool run(const std::string &path, Visit &&visit) {
        std::string last;  // the last entry's name
        try {
            for (const pyx::Entry &entry : open_.archive) {
                utf8NameTo(entry, last);
                if (!selection_.take(entry)) {
                    continue;
                }
                progress_.current(last);
                std::optional<Ahead> ahead =
                    crew_ ? crew_->take(static_cast<std::size_t>(entry.index())) : std::nullopt;
                visit(entry, static_cast<const std::string &>(last), std::move(ahead));
            }
        } catch (const pyx::Error &error) {
            const auto held = progress_.pause();
            complain(path, "", walkFailure(last, error));
            return false;
        }
        return true;
    }

    // Stops the workers; what they did ahead of where the walk ended goes.
    void finish() {
        if (crew_) {
            crew_->finish();
        }
    }

   private:
    const OpenArchive &open_;
    Selection &selection_;
    Progress &progress_;
    std::optional<Crew<Ahead>> crew_;
};

}  // namespace pyxtool

#endif  // PYX_TOOL_WALK_HPP
