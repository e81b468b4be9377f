#pragma once
// Answers of the online book database's volume search in the shapes it sends, for tests of the
// book lookup (the unit, the command line and the edit page).

namespace varbo::test {

// One volume with every field the lookup reads, among the many it ignores.
inline constexpr const char* ANSWER_ONE_VOLUME = R"({
  "kind": "books#volumes",
  "totalItems": 1,
  "items": [
    {
      "kind": "books#volume",
      "id": "8WIHAQAAIAAJ",
      "etag": "x1UcrV0jxfw",
      "selfLink": "https://books.example/books/v1/volumes/8WIHAQAAIAAJ",
      "volumeInfo": {
        "title": "Der Zauberberg",
        "subtitle": "Roman",
        "authors": ["Thomas Mann"],
        "publisher": "S. Fischer",
        "publishedDate": "2004-05-01",
        "description": "Hans Castorp besucht seinen Vetter in Davos.",
        "industryIdentifiers": [
          {"type": "ISBN_10", "identifier": "3100483516"},
          {"type": "ISBN_13", "identifier": "9783100483516"}
        ],
        "readingModes": {"text": false, "image": false},
        "pageCount": 1008,
        "printType": "BOOK",
        "categories": ["Fiction"],
        "averageRating": 4.5,
        "ratingsCount": 12,
        "maturityRating": "NOT_MATURE",
        "allowAnonLogging": false,
        "contentVersion": "0.2.4.0.preview.0",
        "imageLinks": {"smallThumbnail": "http://books.example/s.jpg", "thumbnail": "http://books.example/t.jpg"},
        "language": "de",
        "previewLink": "http://books.example/preview",
        "infoLink": "http://books.example/info",
        "canonicalVolumeLink": "https://books.example/volume"
      },
      "saleInfo": {"country": "DE", "saleability": "NOT_FOR_SALE", "isEbook": false},
      "accessInfo": {"country": "DE", "viewability": "NO_PAGES", "embeddable": false, "publicDomain": false},
      "searchInfo": {"textSnippet": "Ein einfacher junger Mensch reiste..."}
    }
  ]
})";

// Two volumes for one ISBN (a book and its reprint).
inline constexpr const char* ANSWER_TWO_VOLUMES = R"({
  "kind": "books#volumes",
  "totalItems": 2,
  "items": [
    {"kind": "books#volume", "id": "a", "volumeInfo": {"title": "Emma", "authors": ["Jane Austen"], "publishedDate": "1815"}},
    {"kind": "books#volume", "id": "b", "volumeInfo": {"title": "Emma", "authors": ["Jane Austen"], "publishedDate": "2003"}}
  ]
})";

// What the service sends when it knows no volume: no "items" at all.
inline constexpr const char* ANSWER_NO_ITEMS = R"({"kind": "books#volumes", "totalItems": 0})";

// An error page from a proxy in front of the service, with status 200.
inline constexpr const char* ANSWER_NOT_JSON = "<html><body><h1>Service Unavailable</h1></body></html>";

}  // namespace varbo::test
