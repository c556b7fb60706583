#!/usr/bin/env bash
# Extracts every translatable message (the first argument of each I18n(...),
# translate(...) and LineFormat(...) call in the library and the command)
# into po/orvel-subscription.pot and
# merges it into every po/<lang>.po. Afterwards it lists, per catalog, the
# messages that still need a translation; a message whose translation is
# missing is shown in English.
#
#   bash scripts/update-po.sh          # extract, merge, report
#   bash scripts/update-po.sh --check  # exit 1 when a catalog is incomplete
set -euo pipefail
cd "$(dirname "$0")/.."

POT=po/orvel-subscription.pot
dirs=(src)
[ -d cli ] && dirs+=(cli)

find "${dirs[@]}" \( -name '*.cpp' -o -name '*.h' \) -print | LC_ALL=C sort |
  xgettext --language=C++ --from-code=UTF-8 \
    --keyword=I18n --keyword=translate --keyword=LineFormat \
    --package-name=orvel-subscription \
    --add-location=file --sort-by-file \
    --output="$POT" --files-from=-

status=0
for po in po/*.po; do
  [ -e "$po" ] || continue
  # No fuzzy guesses: a new message stays untranslated (shown in English)
  # until someone translates it.
  msgmerge --quiet --update --backup=none --no-fuzzy-matching "$po" "$POT"
  msgattrib --no-obsolete --output-file="$po" "$po"
  echo "$po: $(msgfmt --statistics -o /dev/null "$po" 2>&1)"
  # One line per message still to translate (fuzzy entries count as such).
  pending=$( (msgattrib --only-fuzzy --no-wrap "$po"; msgattrib --untranslated --no-wrap "$po") |
    grep '^msgid "..*"$' || true)
  if [ -n "$pending" ]; then
    status=1
    printf '%s\n' "$pending" | sed 's/^msgid /  to translate: /'
  fi
done

if [ "${1:-}" = "--check" ]; then
  exit $status
fi
