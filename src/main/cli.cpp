/*
 * Runs the program's one-shot commands: runCommand looks the first word up in COMMANDS and returns
 * its handler's result as the exit status. Handlers check their arguments, open a Session, which
 * loads the settings and the State, and then either print or build a batch of transactions. Such a
 * batch goes through Session::apply, which writes it to the files or hands it to a running node,
 * as settled while opening. So open comes before any use of the ledger, and a status it returns
 * must be passed on at once. Founding and joining write the ledger and the settings themselves.
 */
#include "main/cli.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "import/book_import.h"
#include "import/book_table.h"
#include "import/progress_meter.h"
#include "isbn-lookup/isbn_lookup.h"
#include "main/cli_history.h"
#include "main/command_stop.h"
#include "main/control_service.h"
#include "main/program.h"
#include "main/terminal_text.h"
#include "search/search_index.h"
#include "search/search_query.h"
#include "settings/key_text.h"
#include "transactions/book_edits.h"
#include "transactions/bootstrap.h"
#include "util/atomic_file.h"
#include "util/duration.h"
#include "util/hex.h"
#include "util/utf8.h"

namespace varbo {

// The summary of all commands. A new command needs a line here, an entry in COMMAND_HELP and one
// in COMMANDS; nothing ties the three together at compile time.
const char* const COMMANDS_HELP_TEXT =
    "Commands:\n"
    "  found                       found a new collection with this computer as its first admin\n"
    "  join KEY                    join the collection whose root key is KEY (hexadecimal or words)\n"
    "  info                        keys, file paths, counts and versions\n"
    "  users                       the users of the collection and their rights\n"
    "  user add KEY --admin|--user add a user (admins only)\n"
    "  user set KEY --admin|--user change a user's rights (admins only)\n"
    "  user revoke KEY             take every right from a user (admins only)\n"
    "  books [QUERY]               list books matching QUERY (the search field's language):\n"
    "                              id, title, author and year, tab-separated, best match first\n"
    "  book show ID                every field of one book\n"
    "  book add --title T [--author A] [--publisher P] [--year Y] [--isbn I]\n"
    "           [--scannable S] [--location L]\n"
    "                              add a book and print its id\n"
    "  book edit ID --FIELD VALUE...\n"
    "                              change fields of a book (an empty VALUE clears a field)\n"
    "  book delete ID              delete a book\n"
    "  book restore ID             bring a deleted book back with its last values\n"
    "  history [BOOK-ID] [--limit N]\n"
    "                              every change of a book (or of all), newest first: time, book id,\n"
    "                              field, old value, new value, key, tab-separated\n"
    "  history --deleted [--limit N]\n"
    "                              the deleted books: time, book id, title, author, key\n"
    "  lookup ISBN                 the title, authors, publisher and year the online book database\n"
    "                              knows for ISBN (the only command that uses the network)\n"
    "  export [--format csv|json] [FILE]\n"
    "                              write every book (to standard output without FILE)\n"
    "  import FILE [--dry-run] [--duplicates skip|add|update] [--map 'COLUMN=Field']...\n"
    "              [--separator comma|semicolon|tab] [--encoding utf-8|windows-1252|latin-1]\n"
    "                              add or edit books from a spreadsheet (CSV, TSV) or JSON file,\n"
    "                              our own export or another catalogue program's\n"
    "  status                      the running node's peers and sync state, or the files' state\n"
    "\n"
    "While a window or headless node runs, changing commands hand their change to it (found and\n"
    "join need the files to themselves).\n"
    "Exit status: 0 done, 1 refused, 2 could not start.\n";

namespace {

// The part before the first blank line doubles as cmdImport's usage message, which is cut at the
// first double newline. Keep the option lines together and the blank line after them.
const char* const IMPORT_HELP =
    "Usage: varbo import FILE [--dry-run] [--duplicates skip|add|update] [--map 'THEIR COLUMN=Field']...\n"
    "                         [--separator comma|semicolon|tab] [--encoding utf-8|windows-1252|latin-1]\n"
    "                         [--quiet]\n\n"
    "Adds or edits books from a CSV, TSV or JSON file: our own export, a spreadsheet, or the\n"
    "export of Goodreads, LibraryThing or Calibre (recognised from the header row). Columns are\n"
    "matched by name, without regard to case, spaces and underscores, with the usual other names\n"
    "(ISBN13, Year Published, Authors, Shelf...); --map 'THEIR COLUMN=Field' names the rest\n"
    "(an empty Field ignores the column). Other columns are ignored and listed.\n"
    "A row whose id names a book of this catalogue edits it. A row with the ISBN, or the title and\n"
    "author, of a book already there is a duplicate: --duplicates skip (the default) leaves it out,\n"
    "add adds it anyway, update sets the stored book's fields to the row's non-empty values.\n"
    "The separator is found from the header row; text must be UTF-8 unless --encoding names\n"
    "another. Nothing is changed when any row is refused; every refusal names its line.\n"
    "--dry-run prints what each row would do. --quiet leaves out the progress on standard error.\n";

// Keyed by the same words as COMMANDS. runCommand reads it with at(), which throws for a word
// without an entry, so the two maps must hold the same keys. The "user" and "book" entries are
// also printed whole when the arguments of those commands are malformed.
const std::map<std::string, std::string, std::less<>> COMMAND_HELP = {
    {"found",
     "Usage: varbo found\n\nFounds a new collection: this computer's key becomes the root key and a new key,\n"
     "made an admin by the root, becomes this computer's identity.\n"},
    {"join", "Usage: varbo join KEY\n\nJoins the collection whose root key is KEY, as hexadecimal or words.\n"},
    {"info", "Usage: varbo info\n\nShows the root key, this computer's key, the files, the counts and versions.\n"},
    {"users", "Usage: varbo users\n\nLists every user's key (preferred form), Admin or User, and (me).\n"},
    {"user",
     "Usage: varbo user add KEY --admin|--user\n       varbo user set KEY --admin|--user\n"
     "       varbo user revoke KEY\n\nChanges users' rights; only an admin may.\n"},
    {"books", "Usage: varbo books [QUERY]\n\nLists matching books: id, title, author, year, tab-separated.\n"},
    {"book",
     "Usage: varbo book show ID\n       varbo book add --title T [--author A] [--publisher P] [--year Y]\n"
     "                      [--isbn I] [--scannable S] [--location L]\n"
     "       varbo book edit ID --FIELD VALUE...\n       varbo book delete ID\n"
     "       varbo book restore ID\n"},
    {"history",
     "Usage: varbo history [BOOK-ID] [--limit N]\n       varbo history --deleted [--limit N]\n\n"
     "Every change the ledger holds for one book (or every book), newest first: time (ISO 8601, UTC),\n"
     "book id, field, old value, new value and the key that made it in hexadecimal, tab-separated.\n"
     "An empty new title is a deletion. --deleted lists the deleted books instead.\n"},
    {"lookup",
     "Usage: varbo lookup ISBN\n\nAsks the online book database for the book with ISBN and prints its fields as\n"
     "`varbo book show` does, then the source that answered; nothing is stored. When the database\n"
     "finds nothing or fails, Open Library's ISBN data is asked. VARBO_BOOKS_API and\n"
     "VARBO_OPENLIBRARY_API replace their addresses (setting only the first turns the second off)\n"
     "and VARBO_CA_FILE the certificate authorities trusted (default: the system's).\n"},
    {"export",
     "Usage: varbo export [--format csv|json] [FILE]\n\nWrites every book with its id and seven fields; CSV by\n"
     "default, or the format FILE's extension names.\n"},
    {"status",
     "Usage: varbo status\n\nAsks the window or headless node running on these files for its sync state: the\n"
     "status line, the last successful exchange and each computer it knows. Without one, shows the\n"
     "files' ledger version and counts.\n"},
    {"import", IMPORT_HELP},
};

// An operation refused: the error goes to standard error, status 1.
struct Refusal {
  std::string text;
};

// Refusals may quote the running node's reply or a file's content.
int refuse(const std::string& text) {
  // The text is an argument of the format, not the format itself, so a percent sign in a quoted
  // reply prints as it stands. Returning 1 here lets handlers write `return refuse(...)`.
  std::fprintf(stderr, "%s\n", terminalText(text, TextShape::Lines).c_str());
  return 1;
}

// A key in the form the settings prefer. When that encoding fails the key is shown as hexadecimal,
// so a line of output is never left without its key.
std::string preferred(const Settings& settings, std::span<const uint8_t> key) {
  auto text = encodeBinaryByPreference(settings, key);
  return text ? *text : toHex(key);
}

// Option names without their dashes, each with the member it sets; readFieldOptions puts "--" in
// front before comparing. The id is left out, so no option can change which book is meant.
const std::pair<const char*, std::string Book::*> EDIT_FIELDS[] = {
    {"title", &Book::Title}, {"author", &Book::Author},       {"publisher", &Book::Publisher},
    {"year", &Book::Year},   {"isbn", &Book::Isbn},           {"scannable", &Book::Scannable},
    {"location", &Book::Location}};

// The array's order is the order of the lines printed by `book show` and `lookup`, which share it
// so that their output has the same shape.
const std::pair<const char*, std::string Book::*> SHOW_LABELS[] = {
    {"Title", &Book::Title}, {"Author", &Book::Author},       {"Publisher", &Book::Publisher},
    {"Year", &Book::Year},   {"ISBN", &Book::Isbn},           {"Scannable", &Book::Scannable},
    {"Location", &Book::Location}};

// What one command needs of the program for its short life. A changing session gets past open only
// with the files' lock or with a node that agreed to take the change; a reading session needs
// neither.
class Session {
 public:
  // A changing session applies its changes through a running node when one holds the files, unless
  // `mayUseNode` is false (founding and joining write the settings file themselves).
  explicit Session(bool changing, bool mayUseNode = true) : changing_(changing), mayUseNode_(mayUseNode) {}

  // Start-up for a command: settings, then the ledger when a root key is set. Never touches files
  // on its own: the handlers that would rewrite them are off, and changing commands write
  // explicitly once they hold the lock. A reading command that needs only the State (`stateOnly`)
  // takes it from the state cache when the cache still describes the ledger file; otherwise it
  // reads the ledger and, holding the lock, leaves a current cache for the next command.
  std::optional<int> open(bool needsCollection, bool stateOnly = false) {
    // The lock is not demanded at start-up, so that reading commands can run beside a node.
    // Whether it was obtained is asked through holdsLock where it matters.
    StartOptions options{.requireLock = false, .background = false, .networking = false};
    if (auto status = program.startUp(processEnvironment(), options); !status) {
      fatalStop(status.error());
    }
    program.setHandler(Program::NETWORKING, nullptr);
    program.setHandler(Program::TRANSACTIONS, nullptr);
    program.setHandler(Program::SETTINGS, nullptr);
    program.setHandler(Program::SEARCH, nullptr);
    // Without a root key there is no ledger to read. Commands that pass needsCollection as false
    // (found, join, info, lookup, status) go on with the settings alone, the others stop here.
    if (program.needsBootstrapping()) {
      if (needsCollection) {
        return refuse("This computer belongs to no collection yet: run `varbo found` or `varbo join KEY` first.");
      }
      // No node is asked here: the only changing commands that can reach this line are found and
      // join, which must write the files themselves.
      if (changing_ && !program.holdsLock()) return refuse(FILES_IN_USE);
      return std::nullopt;
    }
    if (changing_ && !program.holdsLock()) {
      // A value is the status of a refusal and ends the command. An empty result means the node
      // takes the change, and start-up goes on to read the ledger file, which the node has just
      // brought up to date. Asking after the read could leave this command working from an older
      // ledger.
      if (auto refused = routeToNode()) return refused;
    }
    // Leaves before both the ledger read and the cache write below. A command that prints single
    // changes, as history does, must keep stateOnly false, because the State holds only their
    // outcome.
    if (!changing_ && stateOnly && program.ledger.adoptCachedState()) return std::nullopt;
    // Only a changing command without a node owns the files; any other may run beside a node that
    // is appending. The owner may set a cut last entry aside, which a stop signal must not split.
    bool ownsFiles = changing_ && !route_.viaNode();
    {
      // The optional makes the hold conditional while letting it live to the end of the block, so
      // it covers the whole read and ends right after it.
      std::optional<StopHold> hold;
      if (ownsFiles) hold.emplace();
      if (auto status = program.ledger.readTransactions(ownsFiles); !status) fatalStop(status.error());
    }
    // Beside a running node the cache is the node's: it writes its own when it stops.
    if (!changing_ && program.holdsLock() && program.ledger.stateCacheStale()) {
      StopHold hold;
      program.ledger.writeStateCache();
    }
    return std::nullopt;
  }

  // The one road of every changing command's batch: evaluated into the files, or handed to the
  // running node (see ChangeRoute). Returns 0 when every transaction was kept; otherwise prints
  // `refusedReason` (or the error that stopped the batch) and returns 1.
  int apply(std::vector<Transaction> batch, const std::string& refusedReason) {
    // Declared outside the block so that the hold is released before the outcome is examined and
    // printed.
    Result<std::vector<std::string>> dropped;
    {
      // Stopped halfway, a change would be stored without its cache, or handed to the node without
      // the command learning what became of it.
      StopHold hold;
      dropped = route_.apply(program, std::move(batch));
      // Changed here, the files get a cache that matches them, as a node leaves one when it stops.
      if (!route_.viaNode()) program.ledger.writeStateCache();
    }
    // Two kinds of failure: an error stopped the batch and brings its own text, while a non-empty
    // list names transactions that were not kept and gives no reason, so the caller's is printed.
    // One dropped transaction is enough for status 1.
    if (!dropped) return refuse(dropped.error().text());
    if (!dropped->empty()) return refuse(refusedReason);
    return 0;
  }

  // Hexadecimal is the form in which the State keys its users, so the result can go to lookupUser
  // or be compared with those keys directly. The public key is dereferenced unchecked, so call
  // this only after open has succeeded.
  std::string ownKeyHex() const { return toHex(*program.settings.publicKey()); }

  // Why the ledger would drop a change by this computer.
  std::string bookRefusal() const {
    return "The ledger refused the change: this computer's key has no rights in the collection "
           "(an admin must add it with `varbo user add`).";
  }
  std::string userRefusal() const {
    // A listed key without admin rights gets the admin sentence; every other case falls back to
    // the wording of bookRefusal. cmdUser passes this text as an argument to apply, so it is made
    // before the batch runs and describes the rights as they stood then.
    auto [admin, found] = program.ledger.lookupUser(ownKeyHex());
    if (found && !admin) return "The ledger refused the change: only an admin may change users, and this computer is a User.";
    return bookRefusal();
  }

  Program program;

 private:
  static constexpr const char* FILES_IN_USE =
      "A V.A.R.B.O. window or headless node is using these files; stop it first. Nothing was changed.";

  // Another process holds the files: the node running on them takes the change, after it has
  // brought its ledger file up to date for the read that follows.
  std::optional<int> routeToNode() {
    // This comes before found and join look for an existing collection. With a node running on a
    // founded collection, `varbo found` therefore reports the files as in use, not that the
    // computer already belongs to a collection.
    if (!mayUseNode_) return refuse(FILES_IN_USE);
    auto path = controlSocketPath(program.settings, processEnvironment());
    if (!path) return refuse(FILES_IN_USE);
    // This request carries no change; it only asks the node to get ready. That is why each refusal
    // below can say that nothing was changed.
    control::Exchange opened = control::ask(*path, {"open", ""});
    if (opened.reach == control::Reach::NoNode) return refuse(FILES_IN_USE);
    // The exchange itself is judged before its reply: the reply's status and body are used only
    // once a node was reached, was not marked untrusted and did answer.
    if (opened.untrusted) return refuse(opened.error + " Nothing was changed.");
    if (opened.reach == control::Reach::Failed) {
      return refuse("The V.A.R.B.O. node using these files did not answer (" + opened.error + "). Nothing was changed.");
    }
    if (opened.reply.status != 0) return refuse(opened.reply.body);
    // Set last, after the node has agreed, so a failed attempt never leaves a session routed to a
    // node.
    route_ = ChangeRoute::node(*path);
    return std::nullopt;
  }

  bool changing_;
  bool mayUseNode_;
  // The files, unless routeToNode replaces it. The route decides more than where a batch goes:
  // open reads as the files' owner, and apply writes the state cache, only when it does not lead
  // to a node.
  ChangeRoute route_ = ChangeRoute::files();
};

// Ordered by title and then by id, so that exports of the same State list the books alike whatever
// order the map yields. Titles compare byte by byte: "Zebra" comes before "apple".
std::vector<Book> sortedBooks(const State& state) {
  std::vector<Book> books;
  books.reserve(state.Books.size());
  for (const auto& [id, book] : state.Books) books.push_back(book);
  std::sort(books.begin(), books.end(), [](const Book& a, const Book& b) {
    return a.Title != b.Title ? a.Title < b.Title : a.Id < b.Id;
  });
  return books;
}

Result<PublicKey> decodeUserKey(const std::string& text) {
  // The copy below checks no bounds, so the length given to the decoder must agree with the size
  // of PublicKey.
  auto decoded = decodeEncodedBinary(text, 32);
  if (!decoded) return fail("Invalid key: " + decoded.error().text());
  PublicKey key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

int cmdFound(const std::vector<std::string>& args) {
  // args[0] is the command word itself, here and in every handler, so a size of 1 means no
  // arguments.
  if (args.size() != 1) return refuse("Usage: varbo found");
  Session session(true, false);
  if (auto status = session.open(false)) return *status;
  // Can be asked only after open, which loads the settings that hold the root key.
  if (!session.program.needsBootstrapping()) return refuse("This computer already belongs to a collection.");
  {
    // The ledger file and the settings that name its root are written together or not at all.
    StopHold hold;
    if (auto status = foundCollection(session.program.settings, session.program.ledger); !status) {
      fatalStop(status.error());
    }
    // The ledger goes first: if its write fails, the command returns before the settings are
    // saved, and the settings file is not made to name a root whose ledger was never stored.
    if (auto status = session.program.ledger.writeTransactions(); !status) return refuse(status.error().text());
    if (auto status = session.program.settings.writeSettings(); !status) return refuse(status.error().text());
  }
  const Settings& s = session.program.settings;
  std::printf("Founded a new collection.\nRoot key: %s\nThis computer: %s (Admin)\n",
              preferred(s, *s.rootKey()).c_str(), preferred(s, *s.publicKey()).c_str());
  return 0;
}

int cmdJoin(const std::vector<std::string>& args) {
  if (args.size() != 2) return refuse("Usage: varbo join KEY");
  Session session(true, false);
  if (auto status = session.open(false)) return *status;
  if (!session.program.needsBootstrapping()) return refuse("This computer already belongs to a collection.");
  // The key is checked here, before either file is written, so a mistyped KEY leaves both as they
  // were.
  if (auto status = joinCollection(session.program.settings, args[1]); !status) return refuse(status.error().text());
  {
    StopHold hold;
    // Ledger before settings, for the same reason as in cmdFound.
    if (auto status = session.program.ledger.writeTransactions(); !status) return refuse(status.error().text());
    if (auto status = session.program.settings.writeSettings(); !status) return refuse(status.error().text());
  }
  const Settings& s = session.program.settings;
  // Joining gives this computer no rights. Its key is printed because an admin has to pass it to
  // `varbo user add` before the ledger accepts changes made here.
  std::printf("Joined the collection.\nAsk an admin to add this computer's key:\n%s\n",
              preferred(s, *s.publicKey()).c_str());
  return 0;
}

int cmdInfo(const std::vector<std::string>& args) {
  if (args.size() != 1) return refuse("Usage: varbo info");
  Session session(false);
  // Needs no collection, so that the keys and file paths can be shown before founding or joining.
  // The State is enough for the counts and the version, so the cache may serve.
  if (auto status = session.open(false, true)) return *status;
  const Settings& s = session.program.settings;
  Keys keys = s.keys();
  if (keys.rootKey) {
    std::printf("Root key: %s\nRoot key (hex): %s\n", preferred(s, *keys.rootKey).c_str(), toHex(*keys.rootKey).c_str());
  } else {
    std::printf("Root key: none (not configured: run `varbo found` or `varbo join KEY`)\n");
  }
  std::printf("Public key: %s\nPublic key (hex): %s\n", preferred(s, *keys.publicKey).c_str(),
              toHex(*keys.publicKey).c_str());
  std::printf("Settings file: %s\nLedger file: %s\nState cache: %s\n", s.settingsFile().c_str(),
              s.transactionsFile().c_str(), s.stateFile().c_str());
  StatePtr state = session.program.ledger.state();
  std::printf("Books: %zu\nUsers: %zu\n", state->Books.size(), state->Users.size());
  // The State's version is the ledger's, also when the State came from the cache.
  std::printf("Ledger version: %s\n", state->Version.empty() ? "none" : state->Version.c_str());
  std::printf("Program version: 2.0\n");
  return 0;
}

int cmdUsers(const std::vector<std::string>& args) {
  if (args.size() != 1) return refuse("Usage: varbo users");
  Session session(false);
  if (auto status = session.open(true, true)) return *status;
  StatePtr state = session.program.ledger.state();
  // Copied out of the map to be sorted by hexadecimal key, which keeps the order the same from run
  // to run and independent of the form in which keys are displayed.
  std::vector<std::pair<std::string, bool>> users(state->Users.begin(), state->Users.end());
  std::sort(users.begin(), users.end());
  std::string me = session.ownKeyHex();
  for (const auto& [key, admin] : users) {
    // A key that does not parse as hexadecimal is shown as stored, so that no user drops out of
    // the list. The "(me)" test below compares the stored keys, not the displayed text.
    auto bytes = fromHex(key);
    std::string shown = bytes ? preferred(session.program.settings, *bytes) : key;
    std::printf("%s\t%s%s\n", shown.c_str(), admin ? "Admin" : "User", key == me ? " (me)" : "");
  }
  return 0;
}

int cmdUser(const std::vector<std::string>& args) {
  if (args.size() < 3) return refuse(COMMAND_HELP.at("user"));
  const std::string& verb = args[1];
  // The verbs come down to two flags: `add KEY --admin` gives exists and admin both true, `set KEY
  // --user` gives true and false, and `revoke KEY` gives false and false.
  bool exists = true;
  bool admin = false;
  if (verb == "add" || verb == "set") {
    if (args.size() != 4 || (args[3] != "--admin" && args[3] != "--user")) return refuse(COMMAND_HELP.at("user"));
    admin = args[3] == "--admin";
  } else if (verb == "revoke") {
    if (args.size() != 3) return refuse(COMMAND_HELP.at("user"));
    exists = false;
  } else {
    return refuse("Unknown user command '" + verb + "'.");
  }
  // Decoded before the session opens, so a mistyped key is refused without start-up and without
  // asking a node.
  auto key = decodeUserKey(args[2]);
  if (!key) return refuse(key.error().text());
  Session session(true);
  if (auto status = session.open(true)) return *status;
  std::string subject = toHex(*key);
  auto [isAdmin, found] = session.program.ledger.lookupUser(subject);
  // Keeping add and set apart means that `add KEY --user` cannot quietly take admin rights from an
  // existing user, and that set or revoke with a wrong key is reported instead of recorded.
  if (verb == "add" && found) return refuse("That key is already a user; use `varbo user set`.");
  if (verb != "add" && !found) return refuse("That key is not a user of the collection.");
  (void)isAdmin;
  // Setting the rights a user already has is not filtered out above; it is passed on like any
  // other change.
  auto change = makeUserChange(session.program.settings, subject, exists, admin);
  if (!change) return refuse(change.error().text());
  return session.apply(std::move(*change), session.userRefusal());
}

int cmdBooks(const std::vector<std::string>& args) {
  if (args.size() > 2) return refuse("Usage: varbo books [QUERY]");
  Session session(false);
  if (auto status = session.open(true, true)) return *status;
  SearchIndex index(session.program.ledger.state());
  for (const SearchResult& hit : index.search(parseSearchQuery(args.size() == 2 ? args[1] : ""))) {
    // A hit is used only for its id and its place in the order; the fields are looked up in the
    // ledger. A hit whose book is not found there is passed over without an error.
    auto book = session.program.ledger.lookupBook(std::string(hit.bookId));
    if (!book) continue;
    std::printf("%s\t%s\t%s\t%s\n", book->Id.c_str(), book->Title.c_str(), book->Author.c_str(), book->Year.c_str());
  }
  return 0;
}

// Reads "--field value" pairs into `book`; returns the fields named.
Result<std::set<std::string>> readFieldOptions(const std::vector<std::string>& args, size_t from, Book& book) {
  std::set<std::string> named;
  // Walks option and value in steps of two. The word after an option is taken as its value even
  // when it starts with "--", so `--title --x` sets the title to "--x". A repeated option
  // overwrites the earlier value and is named once. Fields set before a faulty option stay set in
  // `book`, so callers must discard it on an error.
  for (size_t i = from; i < args.size(); i += 2) {
    const std::string& option = args[i];
    const auto* field = std::find_if(std::begin(EDIT_FIELDS), std::end(EDIT_FIELDS),
                                     [&](const auto& f) { return option == std::string("--") + f.first; });
    if (field == std::end(EDIT_FIELDS)) return fail("Unknown option '" + option + "'.");
    // Catches an option at the end of the line: for `book add --title` i is 2 and the size 3, so i
    // + 1 is past the end.
    if (i + 1 >= args.size()) return fail("The option " + option + " needs a value.");
    if (!isValidUtf8(args[i + 1])) return fail("The value of " + option + " is not valid UTF-8 text.");
    book.*(field->second) = args[i + 1];
    named.insert(field->first);
  }
  return named;
}

int cmdBook(const std::vector<std::string>& args) {
  if (args.size() < 2) return refuse(COMMAND_HELP.at("book"));
  const std::string& verb = args[1];
  if (verb == "show") {
    if (args.size() != 3) return refuse("Usage: varbo book show ID");
    Session session(false);
    if (auto status = session.open(true, true)) return *status;
    auto book = session.program.ledger.lookupBook(args[2]);
    if (!book) return refuse("No book with the id " + args[2] + ".");
    // `field` is a pointer to a member, so the same loop reads every field of the book in the
    // order of SHOW_LABELS.
    for (const auto& [label, field] : SHOW_LABELS) std::printf("%s: %s\n", label, ((*book).*field).c_str());
    return 0;
  }
  if (verb == "add") {
    Book book;
    // Read before the session opens, so misuse is refused without touching the files. The edit
    // branch cannot do this, because it needs the stored book to start from.
    auto named = readFieldOptions(args, 2, book);
    if (!named) return refuse(named.error().text());
    Session session(true);
    if (auto status = session.open(true)) return *status;
    std::optional<Book> to = book;
    // diffBooks tells the kinds of change apart by which side is empty: no `from` is an addition,
    // no `to` a deletion, both an edit. No option can set the id, so `to` is a named variable
    // whose id is read after the call.
    auto batch = diffBooks(session.program.settings, std::nullopt, to);
    if (!batch) return refuse(batch.error().text());
    // A non-zero status leaves here, so standard output carries an id only when the book was kept.
    if (int status = session.apply(std::move(*batch), session.bookRefusal())) return status;
    std::printf("%s\n", to->Id.c_str());
    return 0;
  }
  if (verb == "edit") {
    // The shortest valid edit has five words: book, edit, ID, one option and its value.
    if (args.size() < 5) return refuse("Usage: varbo book edit ID --FIELD VALUE...");
    Session session(true);
    if (auto status = session.open(true)) return *status;
    auto from = session.program.ledger.lookupBook(args[2]);
    if (!from) return refuse("No book with the id " + args[2] + ".");
    // Starts as a copy of the stored book: fields not named keep their values and show no
    // difference, and an empty value overwrites the stored one, which clears the field.
    std::optional<Book> to = *from;
    auto named = readFieldOptions(args, 3, *to);
    if (!named) return refuse(named.error().text());
    auto batch = diffBooks(session.program.settings, from, to);
    if (!batch) return refuse(batch.error().text());
    // Options that repeat the stored values leave nothing to change. That counts as success, and
    // nothing is handed to apply.
    if (batch->empty()) {
      std::printf("Nothing changed.\n");
      return 0;
    }
    return session.apply(std::move(*batch), session.bookRefusal());
  }
  if (verb == "delete") {
    if (args.size() != 3) return refuse("Usage: varbo book delete ID");
    Session session(true);
    if (auto status = session.open(true)) return *status;
    auto from = session.program.ledger.lookupBook(args[2]);
    if (!from) return refuse("No book with the id " + args[2] + ".");
    // An empty target makes the difference a deletion.
    std::optional<Book> none;
    auto batch = diffBooks(session.program.settings, from, none);
    if (!batch) return refuse(batch.error().text());
    return session.apply(std::move(*batch), session.bookRefusal());
  }
  if (verb == "restore") {
    if (args.size() != 3) return refuse("Usage: varbo book restore ID");
    Session session(true);
    if (auto status = session.open(true)) return *status;
    // The ledger makes this batch itself, unlike the other verbs, which look a book up and diff
    // it: the last values of a deleted book have to come from its history.
    auto batch = session.program.ledger.restoreBook(args[2]);
    if (!batch) return refuse(batch.error().text());
    if (int status = session.apply(std::move(*batch), session.bookRefusal())) return status;
    std::printf("Restored %s.\n", args[2].c_str());
    return 0;
  }
  return refuse("Unknown book command '" + verb + "'.");
}

int cmdLookup(const std::vector<std::string>& args) {
  if (args.size() != 2) return refuse("Usage: varbo lookup ISBN");
  // Opened for the program's settings and logger only; the answer is printed and no transaction is
  // made, so the command works without a collection.
  Session session(false);
  if (auto status = session.open(false)) return *status;
  auto answer =
      lookupISBNWithSource(args[1], session.program.logging.isbnLookupLogger, IsbnLookupOptions::fromEnvironment());
  if (!answer) return refuse(answer.error().text());
  // The database's text goes to a terminal.
  for (const auto& [label, field] : SHOW_LABELS) {
    std::printf("%s: %s\n", label, terminalText(answer->book.*field, TextShape::Field).c_str());
  }
  std::printf("Source: %s\n", answer->source.c_str());
  return 0;
}

bool endsWith(const std::string& text, std::string_view suffix) {
  // The size test must come first: for "a.js" and ".json" the subtraction 4 - 5 would wrap around
  // to a huge position, and compare would throw. The comparison is case-sensitive, so "BOOKS.JSON"
  // does not end with ".json".
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int cmdExport(const std::vector<std::string>& args) {
  std::string format;
  std::string file;
  for (size_t i = 1; i < args.size(); ++i) {
    // `--format` as the last word has no value; it then matches no branch but the last and brings
    // up the usage text. A second file name ends there too.
    if (args[i] == "--format" && i + 1 < args.size()) {
      format = args[++i];
    } else if (args[i] == "--quiet") {
      // Exports take milliseconds: there is no progress to silence, but scripts may pass it.
    } else if (file.empty() && !args[i].starts_with("--")) {
      file = args[i];
    } else {
      return refuse("Usage: varbo export [--format csv|json] [FILE]");
    }
  }
  // An explicit format wins over the extension: `--format csv books.json` writes CSV. Without a
  // file there is no extension to go by, and the result is CSV.
  if (format.empty()) format = endsWith(file, ".json") ? "json" : "csv";
  if (format != "csv" && format != "json") return refuse("Unknown format '" + format + "': csv or json.");
  Session session(false);
  if (auto status = session.open(true, true)) return *status;
  std::vector<Book> books = sortedBooks(*session.program.ledger.state());
  std::string text = format == "json" ? booksToJson(books) : booksToCsv(books);
  if (file.empty()) {
    // Written by length and not as a C string, so the text comes out whole whatever bytes the
    // fields contain.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  {
    StopHold hold;
    if (auto status = writeFileAtomically(file, text); !status) return refuse(status.error().text());
  }
  // Goes to standard error, as standard output is kept for the exported books themselves.
  std::fprintf(stderr, "Exported %zu books to %s.\n", books.size(), file.c_str());
  return 0;
}

// The refusals a failed import lists before it stops; the count says how many more there are.
constexpr size_t REFUSALS_LISTED = 50;

int cmdImport(const std::vector<std::string>& args) {
  // Everything before the first blank line of the help text. The cut leaves off the final newline,
  // which refuse adds.
  const std::string usage = COMMAND_HELP.at("import").substr(0, COMMAND_HELP.at("import").find("\n\n"));
  std::string file;
  bool dryRun = false;
  bool quiet = false;
  ImportOptions options;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An option at the end of the line has no value, so its branch is skipped and the last one
    // answers with the usage text. Where there is a value, ++i steps over it so that it is not
    // taken for the file name.
    bool hasValue = i + 1 < args.size();
    if (arg == "--dry-run") {
      dryRun = true;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--duplicates" && hasValue) {
      auto mode = duplicateModeFromName(args[++i]);
      if (!mode) return refuse(mode.error().text());
      options.duplicates = *mode;
    } else if (arg == "--map" && hasValue) {
      auto map = parseColumnMap(args[++i]);
      if (!map) return refuse(map.error().text());
      // Repeated --map options add up, while for the other options the last one given counts.
      options.maps.push_back(*map);
    } else if (arg == "--separator" && hasValue) {
      auto separator = separatorFromName(args[++i]);
      if (!separator) return refuse(separator.error().text());
      options.read.separator = *separator;
    } else if (arg == "--encoding" && hasValue) {
      // Kept as typed: unlike the duplicate mode and the separator, the name is not checked while
      // the arguments are read.
      options.read.encoding = args[++i];
    } else if (file.empty() && !arg.starts_with("--")) {
      file = arg;
    } else {
      return refuse(usage);
    }
  }
  if (file.empty()) return refuse(usage);
  options.read.fileName = file;
  // Started before the file is read, so the time reported at the end covers reading, planning and
  // saving.
  Stopwatch watch;
  // Read before the session opens, so an unreadable file is refused before the lock matters or a
  // node is asked.
  auto text = readImportFile(file);
  if (!text) return refuse(text.error().text());

  // A dry run opens as a reading session: it needs no lock and can run beside a node without
  // involving it.
  Session session(!dryRun);
  if (auto status = session.open(true)) return *status;
  // Planning only compares the rows with the current State and decides what each would do; the
  // ledger is untouched until apply. The text is moved in and must not be used afterwards.
  auto plan = planImport(std::move(*text), options, *session.program.ledger.state());
  if (!plan) return refuse("Import stopped, nothing was changed: " + plan.error().text());
  // Both this and `layout` end up as a complete line or as nothing, so the summaries can print
  // them without a test. Two columns Shelf and Notes give "Ignored columns: Shelf, Notes." and a
  // newline.
  std::string ignored;
  for (const std::string& column : plan->ignoredColumns) ignored += (ignored.empty() ? "" : ", ") + column;
  if (!ignored.empty()) ignored = "Ignored columns: " + ignored + ".\n";
  std::string layout = plan->layout == "table" ? "" : "Read as a " + plan->layout + ".\n";

  if (dryRun) {
    for (const RowPlan& row : plan->rows) {
      std::string detail = row.detail;
      // For rows that matched a stored book the detail is rebuilt to lead with that book's id.
      // With id B7, fields Title and Year and the detail "same ISBN" it becomes "B7: Title,Year
      // (same ISBN)"; without fields it is "B7 (same ISBN)".
      if (row.action == RowAction::Edit || row.action == RowAction::Unchanged) {
        std::string fields;
        for (const std::string& f : row.fields) fields += (fields.empty() ? "" : ",") + f;
        detail = row.from.Id + (fields.empty() ? "" : ": " + fields) + (detail.empty() ? "" : " (" + detail + ")");
      }
      std::printf("%zu\t%s\t%s%s%s\n", row.line, rowActionName(row.action), row.to.Title.c_str(),
                  detail.empty() ? "" : "\t", detail.c_str());
    }
    // Leaves the sentence open: the branch below ends it with the number of refused rows, the line
    // after that with a full stop.
    std::printf("%s%sWould add %zu, edit %zu, skip %zu duplicates, leave %zu unchanged", layout.c_str(),
                ignored.c_str(), plan->adds, plan->edits, plan->duplicates, plan->unchanged);
    if (plan->refused) {
      std::printf("; %zu %s refused, so nothing would be changed.\n", plan->refused,
                  plan->refused == 1 ? "row" : "rows");
      // The same status a real import of this file would give, so a script can use the dry run as
      // a test.
      return 1;
    }
    std::printf(".\n");
    return 0;
  }
  // One refused row stops the whole import, and it does so before any transaction is made.
  if (plan->refused) {
    size_t listed = 0;
    for (const RowPlan& row : plan->rows) {
      if (row.action != RowAction::Refused) continue;
      // The count is compared before it is raised, so refusals 0 to 49 are printed and the next
      // one ends the list. With 53 refused rows, 50 are listed and "... and 3 more." follows; with
      // exactly 50 that line does not appear.
      if (listed++ == REFUSALS_LISTED) {
        std::fprintf(stderr, "... and %zu more.\n", plan->refused - REFUSALS_LISTED);
        break;
      }
      std::fprintf(stderr, "%s\n", refusalText(row).c_str());
    }
    return refuse("Import stopped, nothing was changed: " + std::to_string(plan->refused) +
                  (plan->refused == 1 ? " row was refused." : " rows were refused."));
  }

  ProgressMeter meter("Importing", plan->changing(), stderr, quiet);
  // Collects every part, so that the import reaches apply as a single batch. The parts serve only
  // to move the progress meter; applying them one by one would leave half an import behind when a
  // later part fails.
  std::vector<Transaction> batch;
  auto made = makeImportBatches(
      *plan,
      [&](const std::optional<Book>& from, std::optional<Book>& to) {
        return diffBooks(session.program.settings, from, to);
      },
      256,
      [&](std::vector<Transaction> part, size_t done) {
        // Each part is handed over by value and belongs to this callback, so its transactions can
        // be moved out of it.
        batch.insert(batch.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
        meter.advance(done);
      });
  // True even when earlier parts were made, because they exist only in `batch`.
  if (!made) return refuse("Import stopped, nothing was changed: " + made.error().text());
  // When every row was a duplicate or unchanged there is nothing to save; the summary is still
  // printed and the status is 0.
  if (!batch.empty()) {
    meter.stage("Saving " + std::to_string(batch.size()) + " changes to the ledger...");
    if (int status = session.apply(std::move(batch), session.bookRefusal())) return status;
  }
  meter.finish();
  std::printf("%s%sAdded %zu, edited %zu, skipped %zu duplicates, left %zu unchanged in %s.\n", layout.c_str(),
              ignored.c_str(), plan->adds, plan->edits, plan->duplicates, plan->unchanged,
              formatDuration(watch.elapsed()).c_str());
  return 0;
}

int cmdStatus(const std::vector<std::string>& args) {
  if (args.size() != 1) return refuse("Usage: varbo status");
  Session session(false);
  if (auto status = session.open(false, true)) return *status;
  // Holding the files' lock, this process knows that no node runs on them: whatever answers at
  // the socket's path is not one.
  control::Exchange asked;
  // With the lock held, or without a socket path, `asked` keeps its initial value, and the tests
  // below have to read that as no node.
  if (!session.program.holdsLock()) {
    auto path = controlSocketPath(session.program.settings, processEnvironment());
    if (path) asked = control::ask(*path, {"status", ""});
  }
  if (asked.untrusted) return refuse(asked.error);
  if (asked.reach == control::Reach::Failed) return refuse("The running node did not answer: " + asked.error);
  if (asked.reach == control::Reach::NoNode) {
    // Describes the files as open has just loaded them, from the state cache or from the ledger.
    std::fputs(statusText(session.program, "").c_str(), stdout);
    return 0;
  }
  // The node's own status becomes the exit status, and a reply that reports a failure goes to
  // standard error, so that scripts see the same outcome as if the command had failed here.
  std::fputs(terminalText(asked.reply.body, TextShape::Lines).c_str(), asked.reply.status == 0 ? stdout : stderr);
  return asked.reply.status;
}

int cmdHistory(const std::vector<std::string>& args) {
  auto request = parseHistoryArgs(args);
  if (!request) return refuse(request.error().text());
  Session session(false);
  // Opened without stateOnly: the old values, times and keys are in the ledger's transactions, not
  // in the State.
  if (auto status = session.open(true)) return *status;
  if (auto status = printHistory(*request, session.program.ledger); !status) return refuse(status.error().text());
  return 0;
}

using CommandFn = int (*)(const std::vector<std::string>&);
// isCommand and runCommand share this map, so a word accepted by the one is found by the other. It
// is built during static initialisation, so neither may be called from the initialiser of a global
// in another source file.
const std::map<std::string, CommandFn, std::less<>> COMMANDS = {
    {"found", cmdFound}, {"join", cmdJoin},     {"info", cmdInfo},     {"users", cmdUsers},   {"user", cmdUser},
    {"books", cmdBooks}, {"book", cmdBook},     {"lookup", cmdLookup}, {"export", cmdExport}, {"import", cmdImport},
    {"status", cmdStatus}, {"history", cmdHistory},
};

}  // namespace

bool isCommand(const std::string& word) { return COMMANDS.contains(word); }

// Expects the command word first, without the program's name. An empty list makes at(0) throw.
int runCommand(const std::vector<std::string>& args) {
  auto command = COMMANDS.find(args.at(0));
  if (command == COMMANDS.end()) return refuse("Unknown command '" + args.at(0) + "'.");
  // Looked for before the handler sees the arguments, so it wins wherever it stands, even in the
  // place of a value: `book add --title --help` prints the help and adds nothing.
  if (std::find(args.begin() + 1, args.end(), "--help") != args.end()) {
    std::fputs(COMMAND_HELP.at(args[0]).c_str(), stdout);
    return 0;
  }
  return command->second(args);
}

}  // namespace varbo
