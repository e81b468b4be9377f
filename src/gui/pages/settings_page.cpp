/*
 * Builds two tabs that work in opposite directions. The general tab writes each choice straight
 * into the shared atomic settings and then announces SCSettings. The users tab draws rows from the
 * current ledger state and sends choices to the core's changeUser; its rows are not edited on
 * success but redrawn when an SCState change arrives. That change reaches the hook on any thread,
 * which posts at most one waiting rebuild to the GUI thread. build() must run before rebuild(),
 * and the tab object lives exactly as long as its widget, so callbacks outside that widget hold
 * weak or guarded pointers.
 */
#include "gui/pages/settings_page.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "gui/pages/controls.h"
#include "settings/key_text.h"
#include "util/hex.h"

namespace varbo {
namespace {

// The length of a public key: passed to the decoder and checked again on its result, so 32 bytes
// become a 64-digit hex key in the user map.
constexpr int KEY_BYTES = 32;

// These strings are both the text shown and the values the handlers compare choices with, so
// selectors and handlers must keep using the same constants.
const QString ADMIN = QStringLiteral("Admin");
const QString USER = QStringLiteral("User");
const QString REVOKED = QStringLiteral("Revoked");

// Returns at once: open() does not wait for an answer, and the box deletes itself when closed.
void showError(const PageEnv& env, const QString& message) {
  auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Error"), message, QMessageBox::Ok, env.window);
  box->setAccessibleName(QStringLiteral("Error"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

// A horizontal group of two or more exclusive options, one always chosen once preset. `onChange`
// is attached only after the preset, so building the group changes nothing.
QWidget* makeRadioGroup(const QString& name, const QStringList& options, const QString& preset,
                        std::function<void(const QString&)> onChange) {
  auto* group = new QWidget;
  group->setAccessibleName(name);
  auto* layout = new QHBoxLayout(group);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* buttons = new QButtonGroup(group);
  buttons->setExclusive(true);
  for (const QString& option : options) {
    auto* radio = new QRadioButton(option);
    radio->setAccessibleName(option);
    radio->setAccessibleDescription(name);
    // A preset that matches no option leaves the whole group unchosen, so callers pass one of the
    // option texts exactly.
    radio->setChecked(option == preset);
    buttons->addButton(radio);
    layout->addWidget(radio);
  }
  layout->addStretch();
  QObject::connect(buttons, &QButtonGroup::buttonToggled, group,
                   [onChange = std::move(onChange)](QAbstractButton* button, bool checked) {
                     // One click toggles two buttons, the old one off and the new one on; passing
                     // on only the checked one gives a single call per change.
                     if (checked) onChange(button->text());
                   });
  return group;
}

// Keeps a reference to `flag`, which must therefore outlive the group; `env` is copied, but its
// members still refer to the window's objects.
QWidget* makeYesNoRadioGroup(const PageEnv& env, const QString& name, std::atomic<bool>& flag) {
  return makeRadioGroup(name, {QStringLiteral("Yes"), QStringLiteral("No")},
                        flag ? QStringLiteral("Yes") : QStringLiteral("No"), [&flag, env](const QString& choice) {
                          // The flag is stored before the change is announced, so whoever reads it
                          // on SCSettings finds the new value.
                          flag = choice == QStringLiteral("Yes");
                          if (env.update) env.update(SCSettings);
                        });
}

QWidget* makeGeneralTab(const PageEnv& env) {
  LogSwitches& s = env.settings.switches;
  auto* general = new QWidget;
  general->setAccessibleName(QStringLiteral("General"));
  auto* form = new QFormLayout(general);
  // Atomics cannot be copied, so the table holds pointers to them. A new switch needs only a line
  // here; its name serves as both row label and accessible name.
  const std::pair<const char*, std::atomic<bool>*> switches[] = {
      {"Log GUI", &s.logGUI},
      {"Log ISBN Lookup", &s.logIsbnLookup},
      {"Log Networking", &s.logNetworking},
      {"Log Protocol", &s.logProtocol},
      {"Log Search", &s.logSearch},
      {"Log Settings", &s.logSettings},
      {"Log Transactions", &s.logTransactions},
  };
  for (const auto& [name, flag] : switches) {
    QString label = QString::fromLatin1(name);
    form->addRow(makeLabel(label), makeYesNoRadioGroup(env, label, *flag));
  }
  std::atomic<bool>& words = env.settings.encodeWordsOverHex;
  QWidget* encodingGroup = makeRadioGroup(
      QStringLiteral("Encode Binary As"), {QStringLiteral("Words"), QStringLiteral("Hexadecimal")},
      words ? QStringLiteral("Words") : QStringLiteral("Hexadecimal"), [&words, env](const QString& choice) {
        words = choice == QStringLiteral("Words");
        if (env.update) env.update(SCSettings);
      });
  form->addRow(makeLabel(QStringLiteral("Encode Binary As")), encodingGroup);
  return general;
}

// The "Users" tab. The new-user row lives as long as the page, so a rebuild (every SCState, which
// sync traffic brings often) keeps what is being typed; only the rows of the users are made afresh.
class UsersTab {
 public:
  explicit UsersTab(const PageEnv& env) : env_(env) {}

  // Makes both the refusal sentence and the list; rebuild() then decides which one shows. Call it
  // once, before the first rebuild().
  QWidget* build() {
    tab_ = new QWidget;
    tab_->setAccessibleName(QStringLiteral("Users"));
    auto* box = new QVBoxLayout(tab_);

    noPermsLabel_ = makeLabel(QStringLiteral("You do not have permission to change users."));
    noPermsLabel_->setWordWrap(true);
    box->addWidget(noPermsLabel_);

    userList_ = new QWidget;
    userList_->setAccessibleName(QStringLiteral("User List"));
    auto* list = new QVBoxLayout(userList_);
    list->setContentsMargins(0, 0, 0, 0);
    auto* newUserRow = new QHBoxLayout;
    newUserPermSelector_ = new QComboBox;
    // Revoked is left out, since a new user can only be given rights.
    newUserPermSelector_->addItems({ADMIN, USER});
    newUserPermSelector_->setPlaceholderText(QStringLiteral("(Permissions)"));
    // Starts with nothing chosen, so the placeholder shows and addUser() refuses until rights are
    // picked deliberately.
    newUserPermSelector_->setCurrentIndex(-1);
    newUserPermSelector_->setAccessibleName(QStringLiteral("New User Permissions"));
    newUserEntry_ = new QLineEdit;
    newUserEntry_->setPlaceholderText(QStringLiteral("User Public Key"));
    newUserEntry_->setAccessibleName(QStringLiteral("User Public Key"));
    auto* newUserButton = new QPushButton(QStringLiteral("Add User"));
    newUserButton->setAccessibleName(QStringLiteral("Add User"));
    QObject::connect(newUserButton, &QPushButton::clicked, tab_, [this] { addUser(); });
    newUserRow->addWidget(newUserPermSelector_);
    newUserRow->addWidget(newUserEntry_, 1);
    newUserRow->addWidget(newUserButton);
    list->addLayout(newUserRow);
    auto* separator = new QFrame;
    separator->setFrameShape(QFrame::HLine);
    list->addWidget(separator);
    // The user rows get a container of their own, so fillRows() can empty it without touching the
    // entry row above.
    rows_ = new QWidget;
    rows_->setAccessibleName(QStringLiteral("Users of the Collection"));
    new QVBoxLayout(rows_);
    rows_->layout()->setContentsMargins(0, 0, 0, 0);
    list->addWidget(rows_);
    box->addWidget(userList_);
    box->addStretch();
    return tab_;
  }

  // GUI thread: the list or the no-permission sentence, from the current state.
  void rebuild() {
    // Null before build() and again once the widget is destroyed; the other widget pointers are
    // valid only while this one is.
    if (!tab_) return;
    StatePtr state = env_.core.currentState ? env_.core.currentState() : nullptr;
    auto myKey = env_.settings.publicKey();
    const std::string myKeyString = myKey ? toHex(*myKey) : std::string();
    bool admin = false;
    // Without a state, or when the own key is not in the map, `admin` stays false and the list is
    // hidden. The map's value is the admin flag, so a plain user is refused too.
    if (state) {
      auto me = state->Users.find(myKeyString);
      admin = me != state->Users.end() && me->second;
    }
    if (!admin) {
      userList_->hide();
      noPermsLabel_->show();
    } else {
      fillRows(*state, myKeyString);
      noPermsLabel_->hide();
      userList_->show();
    }
    tab_->updateGeometry();
    env_.guiLogger.log("Updated user settings page");
  }

 private:
  struct Row {
    std::string key;
    QString display;
    bool admin;
  };

  void fillRows(const State& state, const std::string& myKeyString) {
    // Admins first, then by the key as shown, instead of the map's order, which changes between rebuilds.
    std::vector<Row> users;
    users.reserve(state.Users.size());
    for (const auto& [key, admin] : state.Users) {
      QString display = QString::fromStdString(key);
      // A key that is not valid hex, or cannot be encoded, is still listed, under its raw text.
      if (auto bytes = fromHex(key)) {
        if (auto text = encodeBinaryByPreference(env_.settings, *bytes)) display = QString::fromStdString(*text);
      }
      users.push_back({key, display, admin});
    }
    std::sort(users.begin(), users.end(), [](const Row& a, const Row& b) {
      // Rights outweigh the text: an admin shown as "zoo" comes before a user shown as "ant".
      if (a.admin != b.admin) return a.admin;
      return a.display < b.display;
    });

    QLayout* layout = rows_->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
      if (QWidget* old = item->widget()) {
        // Deletion waits for the event loop, so the old row is hidden now to keep it from showing
        // beside the new ones. Deleting the layout item alone would leave the widget alive.
        old->hide();
        old->deleteLater();
      }
      delete item;
    }
    for (const Row& user : users) {
      // The own row has no selector, so admins cannot lower or revoke their own rights here.
      layout->addWidget(user.key == myKeyString ? makeMyLine(user.display) : makeUserControlLine(user));
    }
  }

  static QWidget* makeMyLine(const QString& display) {
    auto* line = new QWidget;
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new ValueLabel(display), 1);
    row->addWidget(makeLabel(QStringLiteral("(me)")), 0, Qt::AlignRight);
    return line;
  }

  QWidget* makeUserControlLine(const Row& user) {
    auto* line = new QWidget;
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    QLabel* label = new ValueLabel(user.display);
    auto* permSelector = new QComboBox;
    permSelector->addItems({ADMIN, USER, REVOKED});
    permSelector->setPlaceholderText(QStringLiteral("(Select one)"));
    permSelector->setAccessibleName(QStringLiteral("Permissions of %1").arg(user.display));
    const QString originalPerms = user.admin ? ADMIN : USER;
    permSelector->setCurrentText(originalPerms);
    // Screen readers on Linux name a select by its choice and find what it is for through its label.
    label->setBuddy(permSelector);
    row->addWidget(label, 1);
    row->addWidget(permSelector, 0, Qt::AlignRight);

    // The choice shown before this one; choosing it again changes nothing.
    auto shown = std::make_shared<QString>(originalPerms);
    QPointer<QComboBox> selector(permSelector);
    // textActivated fires for a choice made by the user, not for setCurrentText(), so restoring
    // the selector from code sends no change. For an admin, picking User sends (true, false);
    // picking User again stops at the first test.
    QObject::connect(
        permSelector, &QComboBox::textActivated, permSelector,
        [this, key = user.key, display = user.display, originalPerms, shown, selector](const QString& choice) {
          if (choice == *shown) return;
          if (choice == REVOKED) {
            confirmRevoke(key, display, originalPerms, shown, selector);
            return;
          }
          *shown = choice;
          changeUser(key, true, choice == ADMIN);
        });
    return line;
  }

  void confirmRevoke(const std::string& key, const QString& display, const QString& originalPerms,
                     const std::shared_ptr<QString>& shown, const QPointer<QComboBox>& selector) {
    auto* box = new QMessageBox(env_.window);
    box->setWindowTitle(QStringLiteral("Revoke User"));
    box->setAccessibleName(QStringLiteral("Revoke User"));
    box->setText(
        QStringLiteral("Are you sure you want to revoke all of %1's permissions? (They will be removed from this list)")
            .arg(display));
    box->setTextFormat(Qt::PlainText);
    QAbstractButton* yes = box->addButton(QStringLiteral("Yes"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("No"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog belongs to the window and can outlive the page. The tab pointer guards `this`,
    // and `selector` guards against a rebuild that replaced the row while the question was open.
    QPointer<QWidget> tab(tab_);
    QObject::connect(box, &QMessageBox::finished, box, [this, box, yes, key, originalPerms, shown, selector, tab] {
      if (!tab) return;  // the page is gone
      if (box->clickedButton() == yes) {
        *shown = REVOKED;
        changeUser(key, false, false);
        return;
      }
      // Any other answer, Escape included, is "No": the former choice again, without its action.
      if (selector) selector->setCurrentText(originalPerms);
      *shown = originalPerms;
    });
    box->open();
  }

  // Admin is sent as (true, true), User as (true, false) and a revocation as (false, false). A
  // missing callback or a failed status ends in an error dialog.
  void changeUser(const std::string& key, bool exists, bool admin) {
    if (!env_.core.changeUser) {
      showError(env_, QStringLiteral("The ledger is not available."));
      return;
    }
    if (auto status = env_.core.changeUser(key, exists, admin); !status) {
      showError(env_, QString::fromStdString(status.error().text()));
    }
  }

  void addUser() {
    const int chosen = newUserPermSelector_->currentIndex();
    const QString permission = chosen >= 0 ? newUserPermSelector_->itemText(chosen) : QString();
    if (permission != ADMIN && permission != USER) {
      showError(env_, QStringLiteral("User permissions not selected."));
      return;
    }
    // A key copied from another window often brings a space or a line feed along.
    const std::string text = newUserEntry_->text().trimmed().toStdString();
    // A missing decoder counts as a failed decode. The log gets the detailed error, the dialog a
    // plainer sentence.
    Result<std::vector<uint8_t>> decoded =
        env_.core.decodeEncodedBinary ? env_.core.decodeEncodedBinary(text, KEY_BYTES) : fail("Decode failed.");
    if (!decoded) {
      env_.guiLogger.log("Invalid user public key:", decoded.error());
      showError(env_, QString::fromStdString(plainKeyRefusal("public key", KEY_BYTES)));
      return;
    }
    if (decoded->size() != KEY_BYTES) {
      showError(env_, QStringLiteral("User public key is the wrong length."));
      return;
    }
    // Cleared only after every check has passed, so a refused entry stays in place to be
    // corrected.
    newUserPermSelector_->setCurrentIndex(-1);
    newUserEntry_->clear();
    // Converted back to hex because the user map is keyed that way, whatever form was typed.
    changeUser(toHex(*decoded), true, permission == ADMIN);
  }

  PageEnv env_;
  QPointer<QWidget> tab_;
  QLabel* noPermsLabel_ = nullptr;
  QWidget* userList_ = nullptr;
  QWidget* rows_ = nullptr;
  QComboBox* newUserPermSelector_ = nullptr;
  QLineEdit* newUserEntry_ = nullptr;
};

}  // namespace

Page buildSettingsPage(const PageEnv& env) {
  auto* tabs = new QTabWidget;
  tabs->setAccessibleName(QStringLiteral("Settings"));
  tabs->addTab(makeGeneralTab(env), QStringLiteral("General"));

  // Owned by the page's widgets (deleted with the tab) and reached by the hook through a QPointer.
  auto users = std::make_shared<UsersTab>(env);
  QWidget* usersWidget = users->build();
  tabs->addTab(usersWidget, QStringLiteral("Users"));
  // This lambda holds the last strong reference once the function returns; dropping it when the
  // widget dies frees the tab object, after which `weak` locks to null.
  QObject::connect(usersWidget, &QObject::destroyed, [users]() mutable { users.reset(); });
  users->rebuild();

  // A burst of SCState (a sync evaluates often) makes one rebuild, from the state of that moment.
  struct Pending {
    std::mutex mutex;
    bool queued = false;
  };
  auto pending = std::make_shared<Pending>();
  // The hook may still run after its page is replaced, so it must not keep the tab object alive.
  std::weak_ptr<UsersTab> weak = users;
  const GuiThread& gui = env.gui;
  UpdateHook hook = [weak, pending, &gui](SubsystemChange change) {
    if (!change.Is(SCState)) return;
    {
      std::lock_guard lock(pending->mutex);
      // Five changes before the GUI thread gets its turn make one post; the other four return
      // here.
      if (pending->queued) return;
      pending->queued = true;
    }
    gui.post([weak, pending] {
      {
        std::lock_guard lock(pending->mutex);
        // Cleared before the rebuild, not after: a change arriving while the rows are being filled
        // then queues another rebuild instead of being lost.
        pending->queued = false;
      }
      if (auto tab = weak.lock()) tab->rebuild();
    });
  };
  return Page{tabs, std::move(hook), {}};
}

}  // namespace varbo
