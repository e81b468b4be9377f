// The book list as a table: the order of its rows (made off the GUI thread), the header that sorts,
// the count under it, the selection that outlives a refresh, and the welcome of an empty catalogue.

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gui/book_order.h"
#include "window_fixture.h"

namespace varbo {
namespace {

// A search as the search publishes it: the ids with falling scores (or the scores given), over a
// state of `books`.
PublishedSearch published(const std::vector<Book>& books, const std::vector<std::string>& hits,
                          std::vector<float> scores = {}) {
  auto state = std::make_shared<State>();
  for (const Book& book : books) state->Books.emplace(book.Id, book);
  struct Owner {
    std::vector<std::string> ids;
    std::vector<SearchResult> results;
  };
  auto owner = std::make_shared<Owner>();
  owner->ids = hits;
  for (size_t i = 0; i < hits.size(); ++i) {
    owner->results.push_back({owner->ids[i], scores.empty() ? static_cast<float>(hits.size() - i) : scores[i]});
  }
  return PublishedSearch{std::shared_ptr<const std::vector<SearchResult>>(owner, &owner->results), state};
}

std::vector<std::string> ids(const std::vector<Book>& books) {
  std::vector<std::string> out;
  for (const Book& book : books) out.push_back(book.Id);
  return out;
}

std::vector<std::string> column(const BookRowsPtr& rows, int column) {
  std::vector<std::string> out;
  for (const Book* book : rows->rows) out.push_back(columnValue(*book, column));
  return out;
}

std::vector<std::string> rowIds(const BookRowsPtr& rows) {
  std::vector<std::string> out;
  for (const Book* book : rows->rows) out.push_back(book->Id);
  return out;
}

Book titled(std::string id, std::string title, std::string author = "", std::string year = "") {
  Book book;
  book.Id = std::move(id);
  book.Title = std::move(title);
  book.Author = std::move(author);
  book.Year = std::move(year);
  return book;
}

const QLocale ENGLISH(QLocale::English, QLocale::UnitedStates);

struct OrderCase {
  const char* name;
  std::vector<std::string> values;  // titles, in catalogue order
  std::vector<std::string> sorted;  // A to Z
};

class BookOrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(BookOrderTest, AnEmptySearchListsTheTitlesAToZ) {
  std::vector<Book> books;
  for (size_t i = 0; i < GetParam().values.size(); ++i) books.push_back(titled("id" + std::to_string(i), GetParam().values[i]));
  BookSorter sorter(ENGLISH);
  BookRowsPtr rows = sorter.order(published(books, ids(books)), BookSort{}, false);
  EXPECT_EQ(column(rows, COLUMN_TITLE), GetParam().sorted);
  EXPECT_EQ(rows->effective, (BookSort{COLUMN_TITLE, false}));
  // Z to A is the same order backwards.
  rows = sorter.order(published(books, ids(books)), BookSort{COLUMN_TITLE, true}, false);
  std::vector<std::string> reversed(GetParam().sorted.rbegin(), GetParam().sorted.rend());
  EXPECT_EQ(column(rows, COLUMN_TITLE), reversed);
}

INSTANTIATE_TEST_SUITE_P(
    Collation, BookOrderTest,
    testing::Values(
        // Numbers in their natural order, not digit by digit.
        OrderCase{"NaturalNumbers", {"Vol. 10", "Vol. 2", "Vol. 1", "Vol. 21"}, {"Vol. 1", "Vol. 2", "Vol. 10", "Vol. 21"}},
        // The locale's order: letter case and accents do not split the alphabet (code points would put
        // "Banana" before "apple" and "émile" after "Zebra").
        OrderCase{"LocaleCollation", {"Zebra", "émile", "Eagle", "apple", "Banana", "Fable"},
                  {"apple", "Banana", "Eagle", "émile", "Fable", "Zebra"}},
        OrderCase{"Umlauts", {"Zauberberg", "Ödipus", "Ofen", "Apfel"}, {"Apfel", "Ödipus", "Ofen", "Zauberberg"}}),
    [](const testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

TEST(BookSorterTest, ByAColumnTiesGoByIdAndBooksWithoutAValueStayLast) {
  std::vector<Book> books = {titled("d", "Dune", "Herbert"),    titled("b", "Magic Mountain", "Mann"),
                             titled("a", "Magic Mountain", "Mann"), titled("c", "Nameless", ""),
                             titled("e", "Emma", "Austen")};
  BookSorter sorter(ENGLISH);
  BookRowsPtr rows = sorter.order(published(books, ids(books)), BookSort{COLUMN_AUTHOR, false}, false);
  EXPECT_EQ(rowIds(rows), (std::vector<std::string>{"e", "d", "a", "b", "c"}));
  rows = sorter.order(published(books, ids(books)), BookSort{COLUMN_AUTHOR, true}, false);
  EXPECT_EQ(rowIds(rows), (std::vector<std::string>{"b", "a", "d", "e", "c"}));

  // A query's hits sort among themselves.
  rows = sorter.order(published(books, {"c", "a", "d"}), BookSort{COLUMN_AUTHOR, false}, true);
  EXPECT_EQ(rowIds(rows), (std::vector<std::string>{"d", "a", "c"}));
  EXPECT_EQ(rows->bookCount, 5u);
  EXPECT_TRUE(rows->filtered);
}

TEST(BookSorterTest, BestMatchIsByScoreThenByIdSoAnEditElsewhereNeverReshufflesIt) {
  std::vector<Book> books = {titled("x", "A"), titled("c", "B"), titled("a", "C"), titled("b", "D")};
  BookSorter sorter(ENGLISH);
  BookRowsPtr rows = sorter.order(published(books, {"x", "c", "b", "a"}, {3, 1, 1, 1}), BookSort{}, true);
  EXPECT_EQ(rows->effective.column, -1);
  EXPECT_EQ(rowIds(rows), (std::vector<std::string>{"x", "a", "b", "c"}));
  // The hash order of another state lists the tied hits otherwise; the rows stay.
  books.push_back(titled("y", "unrelated"));
  rows = sorter.order(published(books, {"x", "b", "a", "c"}, {3, 1, 1, 1}), BookSort{}, true);
  EXPECT_EQ(rowIds(rows), (std::vector<std::string>{"x", "a", "b", "c"}));
}

TEST(BookSorterTest, ANewStateReusesTheKeysOfUnchangedBooksAndSortsItsChangesRight) {
  std::vector<Book> books;
  for (int i = 0; i < 300; ++i) books.push_back(titled("id" + std::to_string(i), "Title " + std::to_string(i)));
  BookSorter sorter(ENGLISH);
  BookRowsPtr rows = sorter.order(published(books, ids(books)), BookSort{}, false);
  EXPECT_EQ(rows->rows.front()->Title, "Title 0");
  EXPECT_EQ(rows->rows.back()->Title, "Title 299");
  // One book renamed, one added, one gone: the next state's order has each in its place.
  books[5].Title = "Aardvark";
  books.erase(books.begin());
  books.push_back(titled("new", "Title 150a"));
  rows = sorter.order(published(books, ids(books)), BookSort{}, false);
  ASSERT_EQ(rows->rows.size(), 300u);
  EXPECT_EQ(rows->rows[0]->Title, "Aardvark");
  EXPECT_EQ(rows->rows[1]->Title, "Title 1");
  std::vector<std::string> titles = column(rows, COLUMN_TITLE);
  auto found = std::find(titles.begin(), titles.end(), "Title 150a");
  ASSERT_NE(found, titles.end());
  EXPECT_EQ(*(found - 1), "Title 150");
  EXPECT_EQ(*(found + 1), "Title 151");
}

TEST(BookSorterTest, AHitWhoseBookIsGoneIsLeftOutAndLogged) {
  LogSwitches switches;
  switches.logGUI = true;
  UpdateFn update = [](SubsystemChange) {};
  Logging logging(switches, update);
  std::vector<Book> books = {titled("a", "A"), titled("b", "B")};
  PublishedSearch search = published(books, {"a", "gone", "b"});
  BookSorter sorter(ENGLISH);
  BookRowsPtr rows = sorter.order(search, BookSort{}, true, &logging.guiLogger);
  EXPECT_EQ(rowIds(rows), (std::vector<std::string>{"a", "b"}));
  bool logged = false;
  for (int i = 0; i < logEntriesKept; ++i) logged = logged || logging.logEntryAt(i).find("book gone disappeared") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(BookCountTextTest, SaysHowManyBooksTheListShowsOfHowMany) {
  struct Case {
    size_t shown, total;
    bool filtered;
    const char* text;
  };
  for (const Case& c : {Case{1980, 1980, false, "1,980 books"}, Case{12, 1980, true, "12 of 1,980 books"},
                        Case{1, 1, false, "1 book"}, Case{0, 1, true, "0 of 1 book"}, Case{0, 0, false, "0 books"},
                        Case{100000, 100000, true, "100,000 of 100,000 books"}}) {
    EXPECT_EQ(bookCountText(c.shown, c.total, c.filtered, ENGLISH).toStdString(), c.text);
  }
  EXPECT_EQ(bookCountText(1980, 1980, false, QLocale(QLocale::German)).toStdString(), "1.980 books");
}

class BookListTest : public test::WindowTest {
 protected:
  void addBook(const std::string& id, const std::string& title, const std::string& author, const std::string& year) {
    fake.locked([&] {
      fake.books[id] = titled(id, title, author, year);
      fake.results.push_back(id);
      return 0;
    });
  }
  // Publishes and waits until the list shows exactly `wanted`.
  void expectRows(const std::vector<std::string>& wanted) {
    window->refreshBookList();
    EXPECT_TRUE(QTest::qWaitFor([&] { return shownIds() == wanted; }, test::WAIT_MS)) << testing::PrintToString(shownIds());
  }
  // Publishes and waits until the list shows `count` rows with `first` on top.
  void refreshUntil(int count, const std::string& first) {
    window->refreshBookList();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return model()->rowCount() == count && model()->bookIdAt(0) == first; }, test::WAIT_MS))
        << model()->rowCount() << " " << model()->bookIdAt(0);
  }
  BookListModel* model() const { return window->bookListModel(); }
  std::vector<std::string> shownIds() const {
    std::vector<std::string> out;
    for (int row = 0; row < model()->rowCount(); ++row) out.push_back(model()->bookIdAt(row));
    return out;
  }
  void clickHeader(int column) {
    QHeaderView* header = window->bookList()->horizontalHeader();
    int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
  }
  // Types a query: the field hands it over, and the fake's results are what the search found.
  void search(const QString& text, const std::vector<std::string>& hits) {
    fake.locked([&] {
      fake.results = hits;
      return 0;
    });
    window->searchField()->setText(text);
  }
};

TEST_F(BookListTest, TheHeaderSortsByAColumnThenBackwardsThenByBestMatch) {
  addBook("1", "Dune", "Herbert", "1965");
  addBook("2", "Emma", "Austen", "1815");
  addBook("3", "Zauberberg", "Mann", "1924");
  addBook("4", "Vol. 10", "Carroll", "1871");
  addBook("5", "Vol. 2", "Carroll", "1865");
  MainWindow& w = open(false);
  QAbstractItemModelTester tester(model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  // No query: by title, A to Z, numbers in their natural order; the header says so.
  refreshUntil(5, "1");
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"1", "2", "5", "4", "3"}));
  QHeaderView* header = w.bookList()->horizontalHeader();
  EXPECT_EQ(header->sortIndicatorSection(), COLUMN_TITLE);
  EXPECT_EQ(model()->headerData(COLUMN_AUTHOR, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Author"));
  for (int c = 0; c < COLUMN_COUNT; ++c) EXPECT_EQ(w.bookList()->isColumnHidden(c), c >= 4) << c;

  // A query lists the best match first.
  search(QStringLiteral("a"), {"3", "1", "2"});
  refreshUntil(3, "3");
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"3", "1", "2"}));
  EXPECT_EQ(header->sortIndicatorSection(), -1);
  EXPECT_EQ(w.bookListModel()->countText(), QStringLiteral("3 of 5 books"));

  clickHeader(COLUMN_AUTHOR);
  EXPECT_EQ(w.sort(), (BookSort{COLUMN_AUTHOR, false}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return model()->bookIdAt(0) == "2"; }, test::WAIT_MS));
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"2", "1", "3"}));
  EXPECT_EQ(header->sortIndicatorSection(), COLUMN_AUTHOR);
  EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
  clickHeader(COLUMN_AUTHOR);
  ASSERT_TRUE(QTest::qWaitFor([&] { return model()->bookIdAt(0) == "3"; }, test::WAIT_MS));
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"3", "1", "2"}));
  EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
  // The chosen order holds for the next query.
  // (Equal authors stay in the order of their ids, backwards as the rest.)
  search(QStringLiteral("e"), {"1", "2", "4", "5"});
  expectRows({"1", "5", "4", "2"});
  // The third click goes back to the best match.
  clickHeader(COLUMN_AUTHOR);
  EXPECT_EQ(w.sort(), BookSort{});
  expectRows({"1", "2", "4", "5"});
  EXPECT_EQ(header->sortIndicatorSection(), -1);

  // So does "Best Match First" in the header's menu; a year sorts as a number.
  clickHeader(COLUMN_YEAR);
  expectRows({"2", "5", "4", "1"});
  w.bookList()->headerMenu();
  EXPECT_FALSE(w.bookList()->bestMatchAction()->isChecked());
  w.bookList()->bestMatchAction()->trigger();
  expectRows({"1", "2", "4", "5"});
  EXPECT_TRUE(w.bookList()->bestMatchAction()->isChecked());
}

TEST_F(BookListTest, TheSelectionAndThePlaceInTheListOutliveARefresh) {
  for (int i = 0; i < 3000; ++i) {
    addBook("id" + std::to_string(i), "Book " + std::to_string(i), "", "");
  }
  MainWindow& w = open(false);
  QAbstractItemModelTester tester(model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  refreshUntil(3000, "id0");
  QApplication::processEvents();
  QScrollBar* bar = w.bookList()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum() / 2);
  const int place = bar->value();
  // Two books selected, the second current and open.
  QItemSelectionModel* selection = w.bookList()->selectionModel();
  w.bookList()->selectRow(1500);
  selection->select(model()->index(1502, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  selection->setCurrentIndex(model()->index(1502, 0), QItemSelectionModel::NoUpdate);
  EXPECT_EQ(w.selectedBookIds(), (std::vector<std::string>{"id1500", "id1502"}));
  int opened = logCount("(Re)Loaded view page for book with id id1502");

  // A book that sorts before them arrives, and another one leaves: new rows, the same books chosen.
  fake.locked([&] {
    fake.books["new"] = titled("new", "Book 1000a", "", "");
    fake.results.push_back("new");
    fake.books.erase("id3");
    std::erase(fake.results, "id3");
    return 0;
  });
  std::thread([&] { w.refreshBookList(); }).join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return model()->rowOf("new") >= 0; }, test::WAIT_MS));
  EXPECT_EQ(model()->rowCount(), 3000);
  EXPECT_EQ(w.selectedBookIds(), (std::vector<std::string>{"id1500", "id1502"}));
  EXPECT_EQ(w.currentBookId(), "id1502");
  EXPECT_EQ(bar->value(), place);
  // Keeping the selection opens nothing anew.
  EXPECT_EQ(logCount("(Re)Loaded view page for book with id id1502"), opened);

  // A selected book that is no longer listed is no longer selected.
  search(QStringLiteral("1500"), {"id1500"});
  refreshUntil(1, "id1500");
  EXPECT_EQ(w.selectedBookIds(), (std::vector<std::string>{"id1500"}));
  EXPECT_EQ(w.currentBookId(), "");
  EXPECT_EQ(w.bookCountLabel()->text(), QStringLiteral("1 of 3,000 books"));
}

TEST_F(BookListTest, TheCountUnderTheListFollowsTheSearch) {
  addBook("a", "Alpha", "", "");
  MainWindow& w = open(false);
  refreshUntil(1, "a");
  EXPECT_EQ(w.bookCountLabel()->text(), QStringLiteral("1 book"));
  EXPECT_EQ(w.bookCountLabel()->accessibleName(), QStringLiteral("1 book"));
  EXPECT_EQ(w.bookCountLabel()->accessibleDescription(), QStringLiteral("Books Shown"));
  addBook("b", "Beta", "", "");
  refreshUntil(2, "a");
  EXPECT_EQ(w.bookCountLabel()->text(), QStringLiteral("2 books"));
  search(QStringLiteral("zzz"), {});
  refreshUntil(0, "");
  EXPECT_EQ(w.bookCountLabel()->text(), QStringLiteral("0 of 2 books"));
  EXPECT_EQ(w.bookList()->emptyText(), QStringLiteral("No books found."));
  // A query of spaces lists every book, as the empty one does.
  search(QStringLiteral("  "), {"b", "a"});
  refreshUntil(2, "a");
  EXPECT_EQ(w.bookCountLabel()->text(), QStringLiteral("2 books"));
}

TEST_F(BookListTest, AnEmptyCatalogueIsWelcomedWithWaysToFillIt) {
  MainWindow& w = open(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return pageName() == QStringLiteral("Welcome"); }, test::WAIT_MS));
  EXPECT_TRUE(logged("Loaded welcome page"));
  EXPECT_EQ(w.bookList()->emptyText(), QString());
  // The welcome's own button, not the one under the list.
  QPushButton* add = nullptr;
  for (QPushButton* button : w.primaryPane().currentPage()->findChildren<QPushButton*>()) {
    if (button->accessibleName() == QStringLiteral("Add Book")) add = button;
  }
  ASSERT_NE(add, nullptr);
  bool importShown = false;
  for (QPushButton* button : w.primaryPane().currentPage()->findChildren<QPushButton*>()) {
    importShown = importShown || (button->text() == QStringLiteral("Import…") && button->accessibleName() == QStringLiteral("Import Books"));
  }
  EXPECT_TRUE(importShown);
  bool joining = false;
  for (QLabel* label : w.primaryPane().currentPage()->findChildren<QLabel*>()) {
    joining = joining || label->text().contains(QStringLiteral("public key"));
  }
  EXPECT_TRUE(joining);
  QTest::mouseClick(add, Qt::LeftButton);
  EXPECT_EQ(pageName(), QStringLiteral("Add Book"));

  // Back to nothing open: still the welcome, until the first book arrives.
  w.setPrimaryNothingOpen();
  EXPECT_EQ(pageName(), QStringLiteral("Welcome"));
  addBook("a", "Alpha", "", "");
  refreshUntil(1, "a");
  EXPECT_EQ(pageName(), QStringLiteral("Nothing open yet."));
  EXPECT_EQ(w.bookList()->emptyText(), QStringLiteral("No books found."));
  // And when the last book goes, the welcome comes back.
  fake.locked([&] {
    fake.books.clear();
    fake.results.clear();
    return 0;
  });
  refreshUntil(0, "");
  EXPECT_EQ(pageName(), QStringLiteral("Welcome"));
}

}  // namespace
}  // namespace varbo
