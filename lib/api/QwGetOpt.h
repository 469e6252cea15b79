// The option parser of the command programs. The option string names the
// option letters; after a letter
//   ":"   the option takes one value (the rest of its word, else the next word),
//   "^"   the option takes the words that follow it, up to the next word
//         beginning with "-",
//   "!%"  the option takes the words that follow it while they begin with "%",
//   "#"   the option takes the words that follow it up to the next word that
//         is an option of the string, so that "+name" and "-name" words are
//         taken too.
// next() hands out, in the order of the words, each option's letter ('?' for
// "-?"; a letter the string does not name is handed out as it is, for the
// command to refuse), '@' for each word of no option, and answers -1 at the
// end. An option is recognised by the character after its "-".
#pragma once

#include <string>
#include <vector>

class QwGetOpt {
  public:
    QwGetOpt(int argc, char** argv, const char* optstring);
    ~QwGetOpt();
    QwGetOpt(const QwGetOpt&) = delete;
    QwGetOpt& operator=(const QwGetOpt&) = delete;

    // 0 with the next letter in *letter, or -1 at the end of the words.
    int next(char* letter);
    // The value of the option just handed out ('@': the word itself); null when
    // it has none (a value option at the end of the words).
    char* value();
    // The words of the list option just handed out, a null-terminated copy
    // owned by the parser until freelist() or the next call of next().
    char** list();
    void freelist();
    // 1 when the list option just handed out took at least one word.
    int check_valid_optlist();
    // Index of the next word to be read.
    int index() const { return index_; }

  private:
    enum Kind { FLAG, VALUE, LIST, PERCENT_LIST, SIGNED_LIST };
    Kind kindOf(char letter, bool* known) const;
    bool isOptionWord(const char* word) const;

    int argc_;
    char** argv_;
    std::string optstring_;
    int index_ = 1;
    char* value_ = nullptr;
    std::vector<std::string> words_;
    char** list_ = nullptr;
};
