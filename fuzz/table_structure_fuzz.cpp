// Field and index descriptors read from a table's files turned into definitions, and
// the definitions turned back into descriptors.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "components/field_index_defs.h"
#include "components/table_structure.h"
#include "platform/exceptions.h"

using namespace vizara;
using namespace vizara::components;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  TVIZARAFieldDefs fields(nullptr);
  TVIZARAIndexDefs indexes(nullptr);
  std::array<uint8_t, kDescriptorSize> image{};
  // Every whole descriptor but the last is a field, the last one an index.
  const std::size_t count =
      std::max<std::size_t>(1, (size + kDescriptorSize - 1) / kDescriptorSize);
  for (std::size_t i = 0; i < count; ++i) {
    image.fill(0);
    const std::size_t from = i * kDescriptorSize;
    if (from < size) {
      std::memcpy(image.data(), data + from, std::min<std::size_t>(kDescriptorSize, size - from));
    }
    try {
      if (i + 1 < count) {
        const TFieldDefValues v = DescriptorToFieldDef(image.data());
        fields.Add(v.FieldNo, v.Name.empty() ? "F" : v.Name, v.DataType, v.Size, v.Required,
                   v.DefaultValue, v.MinValue, v.MaxValue, v.Description, v.CharCase,
                   v.Compression);
      } else {
        const TIndexDefValues v = DescriptorToIndexDef(image.data(), int(data[0] % 32), fields);
        AddIndexDefFromValues(indexes, v);
        IndexDefToDescriptor(image.data(), v.Name, v.Fields, v.Options, v.DescFields,
                             v.Compression, false, fields);
      }
    } catch (const vizara::Exception&) {
    }
  }
  try {
    BuildTableDescriptors(fields, indexes, "", size % 2 == 0);
  } catch (const vizara::Exception&) {
  }
  return 0;
}
