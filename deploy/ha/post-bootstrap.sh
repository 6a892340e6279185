#!/bin/sh
# Run by Patroni on the first leader, with the superuser's connection URI: the service's
# role and database. The instances create their tables on their first start.
set -e
psql "$1" -v ON_ERROR_STOP=1 -q <<SQL
CREATE ROLE ledvar LOGIN PASSWORD '{{LEDVAR_PASSWORD}}';
CREATE DATABASE ledvar OWNER ledvar;
SQL
