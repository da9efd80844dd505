#!/usr/bin/env bash
# Runs scripts/register-odbc-driver into a configuration folder of its own
# and checks that unixODBC then lists the drivers and the data source, and
# that a client reaches the driver through the data source:
#   check_registration.sh <repository root> <path of libdbxodbc.so>
set -euo pipefail
root=$1
lib=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export ODBCSYSINI=$dir ODBCINI=$dir/user.ini
touch "$ODBCINI"
bash "$root/scripts/register-odbc-driver" "$lib" >/dev/null
bash "$root/scripts/register-odbc-driver" "$lib" >/dev/null   # twice: idempotent
drivers=$(odbcinst -q -d)
expected=$'[Microsoft dBase Driver (*.dbf)]\n[Microsoft FoxPro Driver (*.dbf)]\n[Microsoft Excel Driver (*.xls)]'
[ "$drivers" = "$expected" ] || { echo "drivers listed: $drivers"; exit 1; }
[ "$(odbcinst -q -s)" = "[Excel Files]" ] || { echo "data sources: $(odbcinst -q -s)"; exit 1; }
echo "CREATE TABLE [t]([a] int)" | isql -b -k "DBQ=$dir/book.xls;DSN=Excel Files" >/dev/null
[ -s "$dir/book.xls" ] || { echo "no workbook written through the data source"; exit 1; }
mkdir "$dir/tables"
answer=$(echo "SELECT * FROM [nothing]" | isql -v -b -k "Driver=Microsoft dBase Driver (*.dbf);DBQ=$dir/tables" 2>&1 || true)
case "$answer" in
  *"table nothing not found"*) ;;
  *) echo "the dBase driver did not answer: $answer"; exit 1 ;;
esac
echo "registration works"
