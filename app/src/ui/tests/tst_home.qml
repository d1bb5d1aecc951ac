import QtQuick
import QtQuick.Controls
import QtTest
import Pellumar

// The home screen with its rail, and the accounts page over the fake Google
// and a scripted browser.
Item {
  id: root
  width: 1100
  height: 760

  SnackBar { id: snack }
  Component { id: appView; PellumarApp { anchors.fill: parent } }

  property var t: null
  function verify(v, m) { t.verify(v, m) }
  function child(item, name) {
    const found = t.findChild(item, name)
    verify(found !== null, "no " + name)
    return found
  }
  function start(prepare) {
    const model = rig.make("ready")
    if (prepare) prepare()
    const view = t.createTemporaryObject(appView, root, { app: model })
    t.tryCompare(view, "stage", "ready")
    t.waitForRendering(view)
    snack.show("", 1, false)
    t.tryVerify(() => !snack.showing)
    return view
  }
  function accountsOf(view) {
    t.mouseClick(child(view.screen, "rail_1"))
    const page = view.screen.page
    t.compare(page.objectName, "accountsPage")
    t.waitForRendering(page)
    return page
  }
  function cards(page) {
    const out = []
    for (let i = 0; ; ++i) {
      const c = t.findChild(page, "accountCard_" + i)
      if (!c) return out
      out.push(c)
    }
  }
  function chooseGoogle(page) {
    t.mouseClick(page.addButton)
    t.tryCompare(page.addMenu, "opened", true)
    t.mouseClick(page.addMenu.itemAt(0))
  }

  TestCase {
    id: homeCase
    name: "Home"
    when: windowShown
    function init() { root.t = homeCase }

    function test_railLockAndBackToTheFirstPage() {
      const view = start()
      const home = view.screen
      compare(child(home, "profileName").text, "Ann")
      compare(child(home, "rail_0").text, "Sync pairs")
      compare(child(home, "rail_1").text, "Accounts")
      compare(child(home, "rail_2").text, "Settings")
      compare(home.page.title, "Sync pairs")
      mouseClick(child(home, "rail_2"))
      compare(home.page.title, "Settings")
      mouseClick(child(home, "rail_1"))
      compare(home.page.objectName, "accountsPage")
      // Locking asks nothing.
      const lockButton = child(home, "lockButton")
      compare(lockButton.ToolTip.text, "Lock")
      mouseClick(lockButton)
      compare(view.stage, "locked")
      const unlock = view.screen
      const field = child(unlock, "passwordField")
      field.forceActiveFocus()
      field.insert(0, "correct horse battery")
      keyClick(Qt.Key_Return)
      tryCompare(view, "stage", "ready")
      compare(view.screen.pageIndex, 0)
      compare(view.screen.page.title, "Sync pairs")
    }
  }

  TestCase {
    id: accountsCase
    name: "Accounts"
    when: windowShown
    function init() { root.t = accountsCase; rig.setBrowser("approve") }

    function test_noAccounts() {
      const page = accountsOf(start())
      verify(child(page, "emptyCard").visible)
      verify(child(page, "expiryNote").visible)
      compare(child(page, "expiryNote").text, "Google sign-ins expire every 7 days until the app is published (Phase 1b). If a run says the sign-in expired, use Sign in again in the account menu.")
      compare(cards(page).length, 0)
      compare(page.addButton.text, "Add account")
    }

    function test_cardsAndTheirRemoveMessages() {
      let used, unused
      const view = start(() => {
        used = rig.addAccount("ann@example.com", ["A", "B"])
        unused = rig.addAccount("bo@example.com", [])
      })
      const page = accountsOf(view)
      verify(!child(page, "emptyCard").visible)
      const list = cards(page)
      compare(list.length, 2)
      compare(child(list[0], "accountTitle").text, "ann@example.com")
      compare(child(list[0], "accountSubtitle").text, "Google Drive  \u00b7  used by 2 pair(s)")
      compare(child(list[1], "accountSubtitle").text, "Google Drive  \u00b7  used by 0 pair(s)")

      const want = [
        { card: 0, title: "Remove ann@example.com?",
          message: "2 pair(s) use this account (A, B). They will stop working until you add the account again. Nothing in the cloud is deleted." },
        { card: 1, title: "Remove bo@example.com?",
          message: "Pellumar forgets this sign-in. Nothing in the cloud is deleted." },
      ]
      for (const w of want) {
        page._remove(view.app.accounts[w.card])
        const d = Confirm.current
        tryCompare(d, "opened", true)
        compare(d.title, w.title)
        compare(d.message, w.message)
        compare(findChild(d.footer, "confirmButton").text, "Remove")
        compare(String(findChild(d.footer, "confirmButton").Material.accent), String(Theme.primary))
        mouseClick(findChild(d.footer, "cancelButton"))
        tryVerify(() => Confirm.current === null)
        compare(view.app.accounts.length, 2)
      }
      // Confirmed, the account goes; its pairs stay.
      page._remove(view.app.accounts[0])
      tryCompare(Confirm.current, "opened", true)
      mouseClick(findChild(Confirm.current.footer, "confirmButton"))
      tryCompare(view.app.accounts, "length", 1)
      compare(view.app.accounts[0].label, "bo@example.com")
    }

    function test_addMenuEntries() {
      const page = accountsOf(start())
      mouseClick(page.addButton)
      tryCompare(page.addMenu, "opened", true)
      const items = [0, 1, 2].map(i => page.addMenu.itemAt(i))
      compare(items.map(i => i.text), ["Google Drive", "OneDrive (coming in 1c)", "MEGA (coming in 1c)"])
      compare(items.map(i => i.enabled), [true, false, false])
      mouseClick(items[1])
      mouseClick(items[2])
      verify(!page.busy)
      compare(rig.browserOpens(), 0)
      keyClick(Qt.Key_Escape)
    }

    function test_linkedOnceThoughChosenTwice() {
      const view = start()
      const page = accountsOf(view)
      rig.setBrowser("wait")
      chooseGoogle(page)
      tryCompare(page.addMenu, "opened", false)
      compare(page.addButton.text, "Waiting for sign-in...")
      verify(!page.addButton.enabled)
      mouseClick(page.addButton)
      verify(!page.addMenu.opened)
      page._addGoogle()
      tryVerify(() => rig.browserOpens() === 1)
      rig.release()
      tryVerify(() => snack.showing, 10000)
      compare(snack.text, "Linked someone@example.com")
      compare(snack.duration, 4000)
      verify(!snack.error)
      compare(view.app.accounts.length, 1)
      compare(rig.browserOpens(), 1)
      compare(page.addButton.text, "Add account")
    }

    function test_aRefusingBrowser() {
      const view = start()
      const page = accountsOf(view)
      rig.setBrowser("refuse")
      chooseGoogle(page)
      tryVerify(() => snack.showing)
      compare(snack.text, "Bad state: Could not open the browser.")
      compare(snack.duration, 6000)
      verify(snack.error)
      compare(view.app.accounts.length, 0)
      tryCompare(page, "busy", false)
    }

    // Without a Google client file, adding an account says why as the
    // start-up problem reads: "Bad state: " once.
    function test_withoutAClientFileTheProblemAsItReads() {
      const view = t.createTemporaryObject(appView, root, { app: rig.make("ready", { clientFile: false }) })
      tryCompare(view, "stage", "ready")
      waitForRendering(view)
      const problem = view.app.problems[view.app.problems.length - 1]
      verify(problem.startsWith("Bad state: No Google client file in "), problem)
      const page = accountsOf(view)
      snack.show("", 1, false)
      chooseGoogle(page)
      tryVerify(() => snack.showing)
      compare(snack.text, problem)
      verify(snack.error)
      compare(rig.browserOpens(), 0)
    }

    function test_leavingThePageDuringASignIn() {
      const view = start()
      const page = accountsOf(view)
      rig.setBrowser("wait")
      chooseGoogle(page)
      tryVerify(() => rig.browserOpens() === 1)
      mouseClick(child(view.screen, "rail_0"))
      compare(view.screen.page.title, "Sync pairs")
      rig.release()
      tryVerify(() => view.app.accounts.length === 1, 10000)
      wait(50)
      verify(!snack.showing, snack.text)
      // Back on the page, the flag is clear.
      const again = accountsOf(view)
      verify(!again.busy)
      compare(cards(again).length, 1)
    }
  }
}
