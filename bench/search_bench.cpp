// The search over realistic catalogues: one run of the worker's search against a state whose
// lower-cased fields are already built, next to lower-casing every book on every query, plus the
// cost and memory of building the lower-cased fields once per state. Prints the medians, their
// ratio and the memory per book at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "literal_search.h"
#include "logger/logger.h"
#include "search/search.h"
#include "search/search_index.h"
#include "search/search_query.h"

namespace varbo {
namespace {

// Word lists for titles, names and publishers. A few non-English titles keep the non-ASCII path
// of the lower-casing in the measurement.
const std::vector<std::string> ADJECTIVES = {
    "Silent", "Broken", "Hidden", "Last", "Lost", "Golden", "Dark", "Bright", "Secret", "Long", "Little",
    "Great", "Wild", "Quiet", "Cold", "Burning", "Forgotten", "Endless", "Crimson", "Bitter", "Gentle",
    "Hollow", "Northern", "Eastern", "Distant", "Ancient", "Modern", "Practical", "Complete", "Essential"};
const std::vector<std::string> NOUNS = {
    "River", "Garden", "House", "City", "Sea", "Mountain", "Road", "Night", "Winter", "Summer", "Kingdom",
    "Island", "Forest", "Shadow", "Light", "Heart", "Storm", "Empire", "Voyage", "Letters", "Stars", "Bridge",
    "Window", "Harbour", "Library", "Machine", "Theory", "History", "Guide", "Journey", "Music", "Memory",
    "Clock", "Orchard", "Valley", "Frontier", "Lantern", "Field", "Tower", "Desert"};
const std::vector<std::string> SUBJECTS = {
    "Physics", "Economics", "Cooking", "Gardening", "Philosophy", "Mathematics", "Chemistry", "Sailing",
    "Painting", "Architecture", "Astronomy", "Programming", "Medicine", "Law", "Music", "Geology"};
const std::vector<std::string> FOREIGN_TITLES = {
    "L'Étranger", "À la recherche du temps perdu", "Der Zauberberg", "Die Blechtrommel", "Война и мир",
    "Преступление и наказание", "Οδύσσεια", "Ιλιάδα", "Cien años de soledad", "El túnel", "Žena v dunách",
    "Fröken Julie", "Łódź nocą", "Istanbul: Hatıralar ve Şehir", "Ngũgĩ wa Thiong'o: Essays", "Пикник на обочине"};
const std::vector<std::string> FIRST_NAMES = {
    "James", "Mary", "John", "Patricia", "Robert", "Jennifer", "Michael", "Linda", "William", "Elizabeth",
    "David", "Barbara", "Richard", "Susan", "Joseph", "Jessica", "Thomas", "Sarah", "Charles", "Karen",
    "Anna", "Marie", "Jean", "Pierre", "Hans", "Ingrid", "Olga", "Ivan", "Sofia", "Lucía", "Zoë", "Björn",
    "Chiara", "Matteo", "Aiko", "Kenji", "Amara", "Kwame", "Priya", "Arjun", "Émile", "Søren", "Agnieszka"};
const std::vector<std::string> LAST_NAMES = {
    "Smith", "Johnson", "Williams", "Brown", "Jones", "Garcia", "Miller", "Davis", "Rodriguez", "Martinez",
    "Wilson", "Anderson", "Taylor", "Moore", "Jackson", "Martin", "Lee", "Thompson", "White", "Harris",
    "Clark", "Lewis", "Robinson", "Walker", "Young", "Allen", "King", "Wright", "Scott", "Hill", "Green",
    "Adams", "Baker", "Nelson", "Carter", "Mitchell", "Roberts", "Turner", "Phillips", "Campbell", "Parker",
    "Evans", "Edwards", "Collins", "Stewart", "Morris", "Murphy", "Cook", "Rogers", "Morgan", "Müller",
    "Schmidt", "Dubois", "Lefèvre", "Rossi", "Bianchi", "Novák", "Kowalski", "Иванов", "Петрова",
    "Παπαδόπουλος", "Sørensen", "Yamamoto", "Okafor", "Gonçalves", "Fernández", "Lindqvist", "O'Brien"};
const std::vector<std::string> PUBLISHERS = {
    "Penguin Books", "Vintage", "HarperCollins", "Random House", "Simon & Schuster", "Macmillan",
    "Oxford University Press", "Cambridge University Press", "Faber & Faber", "Bloomsbury", "Gallimard",
    "Suhrkamp", "Hachette", "Allen & Unwin", "Hodder & Stoughton", "Little, Brown", "W. W. Norton",
    "Farrar, Straus and Giroux", "Knopf", "Scribner", "Picador", "Granta", "Verso", "MIT Press", "O'Reilly",
    "Springer", "Wiley", "Routledge", "Éditions du Seuil", "Feltrinelli", "Эксмо", "Albatros", "Tor Books"};
const std::vector<std::string> ROOMS = {"Living room", "Study", "Bedroom", "Hall", "Attic", "Office", "Kitchen"};

// The rare term: about one book in 2,000 has this author.
const std::string RARE_AUTHOR = "Tolkien";
// The frequent term: "the" occurs in titles ("The ...", "... of the ...") and in names and words
// ("Theory", "Mother", "Matthews"); the generator is tuned so that about a third of books match.
const std::string FREQUENT_TERM = "the";

template <class T>
const T& pick(std::mt19937_64& random, const std::vector<T>& list) {
  return list[random() % list.size()];
}

std::string makeTitle(std::mt19937_64& random) {
  switch (random() % 10) {
    case 0: return "The " + pick(random, ADJECTIVES) + " " + pick(random, NOUNS);
    case 1: return pick(random, NOUNS) + " of the " + pick(random, NOUNS);
    case 2: return pick(random, ADJECTIVES) + " " + pick(random, NOUNS);
    case 3: return "An Introduction to " + pick(random, SUBJECTS);
    case 4: return pick(random, SUBJECTS) + ": A " + pick(random, ADJECTIVES) + " Guide";
    case 5: return "The " + pick(random, NOUNS) + " and the " + pick(random, NOUNS);
    case 6: return pick(random, FOREIGN_TITLES);
    case 7: return "A " + pick(random, NOUNS) + " in " + pick(random, NOUNS) + " " + std::to_string(random() % 12 + 1);
    case 8: return pick(random, ADJECTIVES) + " " + pick(random, NOUNS) + " " + pick(random, NOUNS);
    default: return pick(random, SUBJECTS) + " for Beginners";
  }
}

std::string makeAuthor(std::mt19937_64& random) {
  if (random() % 2000 == 0) return "J. R. R. " + RARE_AUTHOR;
  std::string author = pick(random, FIRST_NAMES) + " " + pick(random, LAST_NAMES);
  if (random() % 6 == 0) author += ", " + pick(random, FIRST_NAMES) + " " + pick(random, LAST_NAMES);
  return author;
}

std::string digits(std::mt19937_64& random, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += static_cast<char>('0' + random() % 10);
  return text;
}

std::string makeId(std::mt19937_64& random) {
  static const char HEX[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
    id += HEX[random() % 16];
  }
  return id;
}

StatePtr makeCatalogue(size_t books) {
  std::mt19937_64 random(books);
  auto state = std::make_shared<State>();
  state->Books.reserve(books);
  while (state->Books.size() < books) {
    Book book;
    book.Id = makeId(random);
    book.Title = makeTitle(random);
    book.Author = makeAuthor(random);
    book.Publisher = pick(random, PUBLISHERS);
    book.Year = std::to_string(1850 + random() % 176);
    const std::string group = std::to_string(random() % 10);
    const std::string publisher = digits(random, 3);
    const std::string title = digits(random, 5);
    const std::string check = digits(random, 1);
    book.Isbn = "978-" + group + "-" + publisher + "-" + title + "-" + check;
    book.Scannable = "978" + group + publisher + title + check;
    book.Location = pick(random, ROOMS) + ", shelf " + std::to_string(random() % 20 + 1);
    state->Books.emplace(book.Id, std::move(book));
  }
  return state;
}

const StatePtr& catalogue(size_t books) {
  static std::map<size_t, StatePtr> made;
  StatePtr& state = made[books];
  if (!state) state = makeCatalogue(books);
  return state;
}

// Rare, frequent, and the empty query that lists every book (the field's text at start); then the
// forgiving forms: a name without its accent (counted in the folded fields), the same name with it
// (counted in the lower-cased fields, folded-away fields on the side), an ISBN without hyphens
// (hyphens skipped in every field), a phrase, and a range of years.
const char* const KINDS[] = {"rare", "frequent", "empty", "unaccented", "accented", "isbn", "phrase", "years"};
constexpr int PLAIN_KINDS = 3;
std::string queryText(int kind) {
  switch (kind) {
    case 0: return RARE_AUTHOR;
    case 1: return FREQUENT_TERM;
    case 2: return "";
    case 3: return "muller";
    case 4: return "müller";
    case 5: return "9780123456789";
    case 6: return "\"of the\"";
    default: return "year:1900..1910";
  }
}

void BM_IndexedSearch(benchmark::State& bench, size_t books, int kind) {
  StatePtr state = catalogue(books);
  LogSwitches switches;
  LogRing ring;
  UpdateFn update = [](SubsystemChange) {};
  Logger logger("[SEARCH] ", switches.logSearch, ring, update);
  Search search([state] { return state; }, logger, update);
  search.requestSearchQuery(queryText(kind));
  search.redoSearch();  // builds the lower-cased fields, once for this state
  for (auto _ : bench) search.redoSearch();
  bench.counters["hits"] = static_cast<double>(search.lookupSearchCount());
  bench.counters["share"] = static_cast<double>(search.lookupSearchCount()) / static_cast<double>(books);
}

void BM_LowerCasingPerQuery(benchmark::State& bench, size_t books, int kind) {
  StatePtr state = catalogue(books);
  for (auto _ : bench) {
    std::vector<SearchResult> results = literal::literalSearch(*state, parseSearchQuery(queryText(kind)));
    benchmark::DoNotOptimize(results.data());
  }
}

void BM_BuildIndex(benchmark::State& bench, size_t books) {
  StatePtr state = catalogue(books);
  size_t bytes = 0;
  for (auto _ : bench) {
    SearchIndex index(state);
    bytes = index.memoryBytes();
    benchmark::DoNotOptimize(bytes);
  }
  bench.counters["bytes_per_book"] = static_cast<double>(bytes) / static_cast<double>(books);
}

// Keeps each benchmark's median and prints the comparison once every benchmark has run.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
      }
    }
  }
  // Milliseconds: wall-clock time, and CPU time of the whole process (both search threads), which
  // stays meaningful when other programs load the machine.
  std::map<std::string, std::pair<double, double>> medians;
};

}  // namespace
}  // namespace varbo

int main(int argc, char** argv) {
  using namespace varbo;
  for (size_t books : {size_t{100'000}, size_t{10'000}}) {
    for (int kind = 0; kind < static_cast<int>(std::size(KINDS)); ++kind) {
      const std::string suffix = "/" + std::to_string(books) + "/" + KINDS[kind];
      benchmark::RegisterBenchmark(("indexed" + suffix).c_str(), BM_IndexedSearch, books, kind)
          ->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(15)->ReportAggregatesOnly(true);
      // The plain count per query is the baseline of the plain queries only.
      if (kind >= PLAIN_KINDS) continue;
      benchmark::RegisterBenchmark(("lower_per_query" + suffix).c_str(), BM_LowerCasingPerQuery, books, kind)
          ->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(5)->ReportAggregatesOnly(true);
    }
    benchmark::RegisterBenchmark(("build_index/" + std::to_string(books)).c_str(), BM_BuildIndex, books)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(5)->ReportAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nmedians in ms        wall: indexed  per-query  ratio   cpu: indexed  per-query  ratio\n");
  for (size_t books : {size_t{100'000}, size_t{10'000}}) {
    for (int kind = 0; kind < PLAIN_KINDS; ++kind) {
      const std::string suffix = "/" + std::to_string(books) + "/" + KINDS[kind];
      auto indexed = reporter.medians.find("indexed" + suffix);
      auto literal = reporter.medians.find("lower_per_query" + suffix);
      if (indexed == reporter.medians.end() || literal == reporter.medians.end()) continue;
      const auto [wallIndexed, cpuIndexed] = indexed->second;
      const auto [wallLiteral, cpuLiteral] = literal->second;
      std::printf("%-20s %14.3f %10.3f %5.1fx %13.3f %10.3f %5.1fx\n", suffix.c_str() + 1, wallIndexed, wallLiteral,
                  wallLiteral / wallIndexed, cpuIndexed, cpuLiteral, cpuLiteral / cpuIndexed);
    }
    for (int kind = PLAIN_KINDS; kind < static_cast<int>(std::size(KINDS)); ++kind) {
      const std::string suffix = "/" + std::to_string(books) + "/" + KINDS[kind];
      auto indexed = reporter.medians.find("indexed" + suffix);
      if (indexed == reporter.medians.end()) continue;
      const auto [wallIndexed, cpuIndexed] = indexed->second;
      std::printf("%-20s %14.3f %10s %6s %13.3f\n", suffix.c_str() + 1, wallIndexed, "", "", cpuIndexed);
    }
    SearchIndex index(catalogue(books));
    std::printf("%zu books: lower-cased and folded fields, offsets and ids take %.1f bytes per book\n", books,
                static_cast<double>(index.memoryBytes()) / static_cast<double>(books));
  }
  benchmark::Shutdown();
  return 0;
}
