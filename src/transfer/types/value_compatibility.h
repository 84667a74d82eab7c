/*
 * Declares yes-or-no checks over field types, type names, engines and dependency records. Checks
 * that take two fields name the source first and the target second; both have the same type, so
 * swapped arguments still compile. Fields come by const reference, names as views that the caller
 * must keep alive for the call, and the choice and enum records as const pointers. The answer is a
 * plain bool, so a refusal carries no reason with it.
 */
#pragma once

// Whether a source field's values can be written into a target field.

#include <string_view>

#include "transfer/types/value_types.h"

namespace zarn::transfer {

bool compatibleFields(const fieldType& source, const fieldType& target);
bool compatiblePGDependency(const fieldType& source, const fieldType& target);
bool compatiblePGArrayElements(const fieldType& source, const fieldType& target);
bool portablePGArray(std::string_view element, Engine sourceEngine, Engine targetEngine);
bool compatiblePGIntegerArrays(const fieldType& source, const fieldType& target);

bool sharedPGNativeText(std::string_view name);
bool compatiblePGNativeText(const fieldType& source, const fieldType& target);
bool kingbaseBlobToOpenGauss(const fieldType& source, const fieldType& target);
bool kingbaseBinaryField(const fieldType& field);
bool plainJSONTypeName(std::string_view name);
bool exactPGTextJSON(Engine engine, std::string_view name);
bool portablePGText(std::string_view name, Engine sourceEngine, Engine targetEngine);
bool openGaussToKingbaseLine(Engine sourceEngine, Engine targetEngine);
bool openGaussHexArrayElement(Engine engine, std::string_view name);
bool pgNullElementCatalogArray(Engine engine, std::string_view name);
bool kingbaseCollectionArray(std::string_view name);
bool equivalentOceanChoices(const domain::OceanChoiceType* a, const domain::OceanChoiceType* b);
bool samePGEnum(const domain::PGTypeDependency* a, const domain::PGTypeDependency* b);

}  // namespace zarn::transfer
