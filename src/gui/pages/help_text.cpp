/*
 * Holds the Markdown of the user guide as one literal and joins the licence text with an
 * introductory sentence into a second text.
 */
#include "gui/pages/help_text.h"

namespace varbo {

// The raw string ends only at its own delimiter, so quotes, parentheses and backslashes can be
// written as they are. Line breaks and indentation are part of the text, and Markdown gives them
// meaning. Names of tabs, buttons, fields and search prefixes are plain words here: renaming one
// in the interface calls for the same change in this guide.
const char* const HELP_TEXT =
    R"varbo_help(V.A.R.B.O. keeps the catalogue of your book collection on every computer of the collection and keeps the copies in step over your local network, without any server. This short guide covers:

- how to search for books,
- how to add a new computer to the collection,
- what to do when the program crashes.

```
```

# Search Tips and Tricks

---

Type into the search field above the book list; the list shows the books that match, best match first. A plain word is looked for in every field of a book. Put one of these prefixes in front of a word to look for it in one field only, the field of that name on a book's page:

- `title:`
- `author:`
- `publisher:`
- `year:`
- `isbn:`
- `scannable:`
- `location:`

For example, `author:tolkien` lists the books whose author contains "tolkien", and leaves out books that only mention him in their title. Letter case does not matter, and words are separated by spaces; put words in double quotes to look for them together: `author:"le guin"`.

A word typed without accents also finds them: `marquez` finds "Márquez", `strasse` finds "Straße"; typed with accents it finds only that spelling. An ISBN is found with or without its hyphens. `year:1900..1910`, `year:>2000` and `year:<1950` list the books of those years.

```
```

# Adding a New Computer

---

Two computers take part: the *inviter*, which already belongs to the collection, and the *invitee*, which is to join it.

1. Install V.A.R.B.O. on the invitee.
2. On the inviter, open **Information**, tab **General**, and copy the **Root Key**.
3. Start V.A.R.B.O. on the invitee. At the first start it asks for a **Root Key**: paste the key there and press **Connect to an Existing V.A.R.B.O.**
4. On the invitee, open **Information**, tab **General**, and copy **My Public Key**.
5. On the inviter, open **Settings**, tab **Users**, and paste that key into the **User Public Key** field.
6. Still on the inviter, choose the permission (an **Admin** can change users and books, a **User** only books) and press **Add User**.

Syncing then starts on its own, and the collection's books appear on the invitee within moments.

```
```

# It Crashed! Now What?

---

If you can make the crash happen again, please report it together with the steps that cause it, from starting the program to the crash. If it cannot be reproduced, there is sadly nothing that can be done about it.

```
```
)varbo_help";

// The first piece is a std::string so that + joins text; two bare literals cannot be added. The
// closing fence needs a line of its own and gets it from the line break that ends LICENSE_TEXT.
// Being built during start-up, this string must not be read by the initialiser of a global in
// another source file, since the order between files is not fixed.
const std::string LICENSE_MESSAGE_TEXT =
    std::string("V.A.R.B.O. is distributed under the two-clause BSD licence below.\n") + "```\n\n" + LICENSE_TEXT +
    "```";

}  // namespace varbo
