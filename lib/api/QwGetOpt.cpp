#include "api/QwGetOpt.h"

#include <cstdlib>
#include <cstring>

QwGetOpt::QwGetOpt(int argc, char** argv, const char* optstring)
    : argc_(argv ? argc : 0), argv_(argv), optstring_(optstring ? optstring : "") {}

QwGetOpt::~QwGetOpt() {
    freelist();
}

QwGetOpt::Kind QwGetOpt::kindOf(char letter, bool* known) const {
    *known = false;
    for (size_t i = 0; i < optstring_.size(); ++i) {
        char c = optstring_[i];
        // Markers never name options.
        if (c == ':' || c == '^' || c == '#' || c == '%') continue;
        if (c == '!' && i + 1 < optstring_.size() && optstring_[i + 1] == '%') {
            ++i;
            continue;
        }
        if (c != letter) continue;
        *known = true;
        if (i + 1 >= optstring_.size()) return FLAG;
        switch (optstring_[i + 1]) {
            case ':':
                return VALUE;
            case '^':
                return LIST;
            case '#':
                return SIGNED_LIST;
            case '!':
                if (i + 2 < optstring_.size() && optstring_[i + 2] == '%') return PERCENT_LIST;
                return FLAG;
            default:
                return FLAG;
        }
    }
    return FLAG;
}

bool QwGetOpt::isOptionWord(const char* word) const {
    if (!word || word[0] != '-' || word[1] == '\0') return false;
    bool known = false;
    kindOf(word[1], &known);
    return known || word[1] == '?';
}

int QwGetOpt::next(char* letter) {
    value_ = nullptr;
    freelist();
    if (index_ >= argc_ || !argv_[index_]) return -1;
    char* word = argv_[index_++];
    if (word[0] != '-' || word[1] == '\0') {
        value_ = word;
        if (letter) *letter = '@';
        return 0;
    }
    const char c = word[1];
    if (letter) *letter = c;
    bool known = false;
    Kind kind = kindOf(c, &known);
    if (!known) return 0;
    switch (kind) {
        case FLAG:
            break;
        case VALUE:
            if (word[2] != '\0') {
                value_ = word + 2;
            } else if (index_ < argc_ && argv_[index_]) {
                value_ = argv_[index_++];
            }
            break;
        case LIST:
        case PERCENT_LIST:
        case SIGNED_LIST: {
            bool leading = true;
            while (index_ < argc_ && argv_[index_]) {
                const char* w = argv_[index_];
                // A signed list's first word is its own even when it reads
                // like an option with a value ("-G -staff" removes the group
                // staff); an option letter alone ("-d -R 1") stays an option.
                const bool bareOption =
                    w[0] == '-' && w[1] != '\0' && w[2] == '\0' && isOptionWord(w);
                const bool signedLead =
                    kind == SIGNED_LIST && leading && (w[0] == '+' || w[0] == '-') && !bareOption;
                leading = false;
                bool take = kind == LIST           ? w[0] != '-'
                            : kind == PERCENT_LIST ? w[0] == '%'
                                                   : signedLead || !isOptionWord(w);
                if (!take) break;
                words_.emplace_back(w);
                ++index_;
            }
            break;
        }
    }
    return 0;
}

char* QwGetOpt::value() {
    return value_;
}

char** QwGetOpt::list() {
    if (list_) return list_;
    list_ = static_cast<char**>(calloc(words_.size() + 1, sizeof(char*)));
    if (!list_) return nullptr;
    for (size_t i = 0; i < words_.size(); ++i) list_[i] = strdup(words_[i].c_str());
    return list_;
}

void QwGetOpt::freelist() {
    if (list_) {
        for (char** p = list_; *p; ++p) free(*p);
        free(list_);
        list_ = nullptr;
    }
    words_.clear();
}

int QwGetOpt::check_valid_optlist() {
    return words_.empty() ? 0 : 1;
}
