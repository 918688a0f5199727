// Keeps the test support library non-empty whatever support/ holds.
namespace pyxtest {
int supportAnchor = 0;
}
