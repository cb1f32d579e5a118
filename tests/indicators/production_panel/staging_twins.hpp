// Twins of the client's staging table for comparing two ways of writing the
// same rows: each with the staging table's columns and indexes and an id
// sequence of its own, so that ids number the rows as each way wrote them.
#pragma once

#include <string>
#include <vector>

inline std::string staging_twins_sql(const std::vector<std::string>& names) {
  std::string sql;
  for (const auto& n : names)
    sql += "DROP TABLE IF EXISTS public." + n + "; DROP SEQUENCE IF EXISTS " + n + "_id; CREATE TABLE public." + n +
           " (LIKE public.tarnel_360_staging_mun INCLUDING ALL); CREATE SEQUENCE " + n + "_id; ALTER TABLE public." +
           n + " ALTER COLUMN id SET DEFAULT nextval('" + n + "_id');";
  return sql;
}
